/*
 * Checks how much memory a process may still take, from two kinds of limit. For cgroups, main()
 * registers one check per table entry; each writes a small fake tree and a listing, then compares
 * the headroom computed from them with the expected number. For rlimits, a forked child lowers its
 * own limit, asks for a large and a small amount, and reports through its exit status, which the
 * parent compares with 0. The cgroup checks share one temporary folder, made on first use, and
 * keep apart in it by case name.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "map/memory_limit.hpp"

namespace {

std::string temp_dir() {
    static std::string dir = [] {
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array. The static initialiser runs once, which gives all callers the same folder.
        char pattern[] = "/tmp/velmora-memory-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    return dir;
}

// Writes `files` (path below the root, contents) under a new folder; returns it.
std::string fake_tree(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string root = temp_dir() + "/" + name;
    mkdir(root.c_str(), 0700);
    for (const auto& [path, text] : files) {
        // mkdir makes one level at a time, so the ancestors are made from the top:
        // "a/b/memory.max" needs a, then a/b. A folder already made for an earlier file just makes
        // mkdir fail, which is ignored.
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            mkdir((root + "/" + path.substr(0, slash)).c_str(), 0700);
        std::ofstream(root + "/" + path) << text << "\n";
    }
    return root;
}

struct CgroupCase {
    const char* name;
    const char* listing;  // as /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files;
    // Bytes left: the limit less the usage, not below 0 (4000 - 4096 gives 0), and the smallest
    // along the parents (4000 - 3500 = 500 wins over 8000 - 1000). Infinity stands for no limit.
    double headroom;
};

const double none = INFINITY;

// The same cases as the Python reader's test (tests/tools/test_memory.py).
const std::vector<CgroupCase> cgroup_cases = {
    {"v2-max", "0::/app\n", {{"app/memory.max", "max"}, {"app/memory.current", "5000"}}, none},
    {"v2-number", "0::/app\n", {{"app/memory.max", "8000"}, {"app/memory.current", "5000"}}, 3000},
    {"v2-parent", "0::/a/b\n",
     {{"a/memory.max", "4000"}, {"a/memory.current", "3500"}, {"a/b/memory.max", "8000"}, {"a/b/memory.current", "1000"}},
     500},
    {"v2-over", "0::/app\n", {{"app/memory.max", "4000"}, {"app/memory.current", "4096"}}, 0},
    {"v2-container", "0::/elsewhere/app\n", {{"memory.max", "8000"}, {"memory.current", "2000"}}, 6000},
    {"v2-outside-namespace", "0::/../../outside\n", {{"memory.max", "8000"}, {"memory.current", "2000"}}, 6000},
    {"v1-number", "4:memory:/app\n3:cpu,cpuacct:/app\n",
     {{"memory/app/memory.limit_in_bytes", "9000"}, {"memory/app/memory.usage_in_bytes", "1000"}}, 8000},
    {"v1-unlimited", "4:cpu,memory:/app\n",
     {{"memory/app/memory.limit_in_bytes", "9223372036854771712"}, {"memory/app/memory.usage_in_bytes", "1000"}},
     none},
    {"no-memory-controller", "3:cpu:/app\n", {{"memory/app/memory.limit_in_bytes", "9000"}}, none},
    {"no-files", "0::/app\n", {}, none},
};

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // shadow memory needs the address space
// In a child left `headroom` bytes under `limit`: 0 when `bytes` are refused naming `words`
// and 32 MiB are not, 1 otherwise.
int refused_under(int limit, const char* status_field, const char* words, double headroom, double bytes) {
    // The lowered limit stays with the process that sets it, so it is set in a child and the later
    // tests keep theirs.
    const pid_t child = fork();
    if (child == 0) {
        double used = 0;
        std::string status;
        // The field name starts with a newline so that it matches only at the start of a line. The
        // figure is in kB, hence the factor 1024.
        if (velmora::memory_detail::read_file("/proc/self/status", status)) {
            const std::size_t at = status.find(status_field);
            if (at != std::string::npos) used = std::strtod(status.c_str() + at + std::strlen(status_field), nullptr) * 1024;
        }
        struct rlimit old {};
        getrlimit(limit, &old);
        // An rlimit bounds the total, not the growth, so the current use is added to the headroom.
        // With 256 MiB left, 1 GiB must be refused and 32 MiB must pass.
        const struct rlimit lowered = {static_cast<rlim_t>(used + headroom), old.rlim_max};
        if (setrlimit(limit, &lowered) != 0) _exit(2);
        bool named = false;
        try {
            velmora::require_memory(bytes, 1, "this request");
        } catch (const velmora::insufficient_memory& e) {
            named = std::string(e.what()).find(words) != std::string::npos;
        }
        try {
            velmora::require_memory(32.0 * (1 << 20), 1, "a small request");
        } catch (const std::bad_alloc&) {
            _exit(1);
        }
        _exit(named ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal gives 100 plus the signal's number, which cannot be mistaken for
    // its own exit codes 0, 1 and 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_CASE("a request beyond what an rlimit leaves is refused naming it") {
    CHECK_EQ(refused_under(RLIMIT_AS, "\nVmSize:", "under its address-space limit (RLIMIT_AS)", 256 << 20, 1 << 30), 0);
    CHECK_EQ(refused_under(RLIMIT_DATA, "\nVmData:", "under its data-size limit (RLIMIT_DATA)", 256 << 20, 1 << 30), 0);
}
#endif

}  // namespace

int main() {
    for (const CgroupCase& c : cgroup_cases) {
        // Capturing the case by reference works because the table has static storage and outlives
        // the run below.
        check::add(std::string("the cgroup headroom is its limit less its usage: ") + c.name, [&c] {
            const std::string root = fake_tree(c.name, c.files);
            const std::string listing = temp_dir() + "/" + c.name + ".cgroup";
            std::ofstream(listing) << c.listing;
            CHECK_EQ(velmora::cgroup_headroom_bytes(listing, root), c.headroom);
        });
    }
    check::add("a missing listing is no limit", [] {
        CHECK_EQ(velmora::cgroup_headroom_bytes(temp_dir() + "/absent", temp_dir()), none);
    });
    return check::run();
}
