"""``python -m velmora_tools.cli``: the ``velmora`` command."""

import sys

from .main import main

sys.exit(main())
