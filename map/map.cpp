#include "map/map.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "map/memory_limit.hpp"

namespace {

// The standard library's own out_of_range texts differ between implementations.
[[noreturn]] void throw_vector_range() { throw std::out_of_range("vector"); }

template <class T>
T& checked_at(std::vector<T>& v, std::size_t i) {
    if (i >= v.size()) throw_vector_range();
    return v[i];
}

template <class T>
const T& checked_at(const std::vector<T>& v, std::size_t i) {
    if (i >= v.size()) throw_vector_range();
    return v[i];
}

std::istringstream classic_stream(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    return in;
}

}  // namespace

MAP::MAP(std::string path)
    : filepath(std::move(path)), filename(), delimiter(','), grid(), rows(0), cols(0), visitable() {
    filename = filepath;
    for (std::size_t slash = filename.find('/'); slash != std::string::npos; slash = filename.find('/'))
        filename.erase(0, slash + 1);

    if (!exists()) {
        std::cout << "\x1b[1;31m" << "map \"" << filename << "\" does not exist" << "\x1b[0m" << "\n"
                  << std::flush;
    }
    read_csv();

    rows = static_cast<int32_t>(grid.size());
    cols = static_cast<int32_t>(checked_at(grid, 0).second.size());
    // Counted first: a list grown by doubling would hold up to three times its size.
    std::size_t water = 0;
    for (int32_t y = 0; y < rows; ++y) {
        const std::vector<int32_t>& values = checked_at(grid, static_cast<std::size_t>(y)).second;
        water += static_cast<std::size_t>(
            std::count(values.begin(), values.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(values.size()), cols), 1));
    }
    visitable.reserve(water);
    for (int32_t y = 0; y < rows; ++y) {
        const std::vector<int32_t>& values = checked_at(grid, static_cast<std::size_t>(y)).second;
        for (int32_t x = 0; x < cols; ++x)
            if (values[static_cast<std::size_t>(x)] == 1) visitable.emplace_back(x, y);
    }
}

MAP::MAP(Eigen::MatrixXi base_matrix)
    : filepath(), filename(), delimiter(','), grid(), rows(0), cols(0), visitable() {
    // rows and cols are 32-bit: a larger (necessarily empty) matrix would wrap around.
    constexpr Eigen::Index limit = std::numeric_limits<int32_t>::max();
    if (base_matrix.rows() > limit || base_matrix.cols() > limit) {
        throw std::runtime_error("base matrix of " + std::to_string(base_matrix.rows()) + "x" +
                                 std::to_string(base_matrix.cols()) + " cells is too large for a map");
    }
    rows = static_cast<int32_t>(base_matrix.cols());
    cols = static_cast<int32_t>(base_matrix.rows());
    velmora::require_memory(static_cast<double>(base_matrix.size()) * sizeof(int32_t) +
                                static_cast<double>(rows) * sizeof(grid[0]),
                            1, "the map's grid");
    grid.reserve(static_cast<std::size_t>(rows));
    visitable.reserve(static_cast<std::size_t>((base_matrix.array() == 1).count()));
    for (int32_t y = 0; y < rows; ++y) {
        grid.emplace_back(y, std::vector<int32_t>());
        // Column y of the base matrix is contiguous.
        const int32_t* const column = base_matrix.data() + static_cast<std::ptrdiff_t>(y) * cols;
        grid.back().second.assign(column, column + cols);
        for (int32_t x = 0; x < cols; ++x)
            if (column[x] == 1) visitable.emplace_back(x, y);
    }
    filepath = "Not provided";
    filename = "Not provided";
}

namespace {

// The operating system stops a path at its first NUL byte: such a path would open
// another file than the one named, so it opens nothing. Only a regular file (after
// following links) is opened: opening a named pipe blocks until a writer comes,
// and a device or a directory is no map.
bool openable_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A line that cannot be read is an error, not the end of the file: the stream
// rethrows what stopped it (std::bad_alloc when memory ran out).
template <class Read>
auto reading(Read read) -> decltype(read()) {
    try {
        return read();
    } catch (const std::ios_base::failure&) {
        throw std::runtime_error("Could not read file");
    }
}

bool read_line(std::ifstream& file, std::string& line) {
    return reading([&] { return static_cast<bool>(std::getline(file, line)); });
}

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool may_start_number(int c) { return (c >= '0' && c <= '9') || c == '+' || c == '-'; }

// The next line after the first, without its leading blanks (which the integer
// read skips anyway). A line that does not begin with a number adds nothing to
// the map and is passed over unread, left empty: it may be as long as the file.
bool read_row_line(std::ifstream& file, std::string& line) {
    return reading([&] {
        line.clear();
        int c = file.peek();
        if (c == std::char_traits<char>::eof()) return false;
        while (is_blank(c)) {
            file.get();
            c = file.peek();
        }
        if (may_start_number(c)) {
            std::getline(file, line);
        } else if (c != std::char_traits<char>::eof()) {
            file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        }
        return true;
    });
}

// Whether the first line cannot begin with an integer, known from its first
// character without reading the line.
bool first_line_has_no_number(std::ifstream& file) {
    return reading([&] {
        const int c = file.peek();
        return c != std::char_traits<char>::eof() && c != '\n' && !is_blank(c) &&
               !may_start_number(c);
    });
}

std::ifstream open_map(const std::string& path) {
    if (!openable_path(path)) throw std::runtime_error("Could not open file");
    std::ifstream file(path);
    if (!file.is_open()) throw std::runtime_error("Could not open file");
    file.exceptions(std::ios::badbit);
    return file;
}

}  // namespace

bool MAP::exists() const {
    if (!openable_path(filepath)) return false;  // not opened at all
    std::ifstream file(filepath);
    return file.good();
}

void MAP::read_csv() {
    std::ifstream file = open_map(filepath);
    if (first_line_has_no_number(file)) throw std::runtime_error("Could not recognise delimiter in map");

    std::string line;
    read_line(file, line);
    bool recognised = false;
    {
        std::istringstream in = classic_stream(line);
        for (;;) {
            int32_t value;
            if (!(in >> value)) break;
            const int next = in.peek();
            if (next == ',' || next == ' ' || next == ';') {
                delimiter = static_cast<char>(next);
                recognised = true;
                break;
            }
            in.get();
        }
    }
    if (!recognised) throw std::runtime_error("Could not recognise delimiter in map");
    // Count the map rows (lines that begin with an integer; the first one does), so
    // that every entry's values are allocated once.
    std::size_t map_rows = 1;
    while (read_row_line(file, line)) {
        std::istringstream in = classic_stream(line);
        int32_t value;
        if (in >> value) ++map_rows;
    }
    file.close();

    file = open_map(filepath);
    read_line(file, line);
    {
        // Every field counts, empty ones included, except an empty one after a final delimiter.
        std::size_t fields = 0;
        for (std::size_t start = 0;;) {
            const std::size_t end = line.find(delimiter, start);
            if (end == std::string::npos) {
                if (start < line.size()) ++fields;
                break;
            }
            ++fields;
            start = end + 1;
        }
        // Every entry with the smallest block of values, whatever follows.
        velmora::require_memory(static_cast<double>(fields), sizeof(grid[0]) + 8 * sizeof(int32_t),
                                "the map's first line");
        // The values are allocated once, not grown by doubling, when the rows counted
        // would fit; rows of the wrong length are found only by the parse, and their
        // error must not turn into a memory error here.
        const bool reserve_values =
            velmora::fits_in_memory(static_cast<double>(fields) * static_cast<double>(map_rows) * sizeof(int32_t));
        grid.reserve(fields);
        for (std::size_t index = 0; index < fields; ++index) {
            grid.emplace_back(static_cast<int32_t>(index), std::vector<int32_t>());
            if (reserve_values) grid.back().second.reserve(map_rows);
        }
    }

    const std::size_t fields = grid.size();
    std::size_t map_row = 0;
    bool first = true;
    while (first || read_row_line(file, line)) {
        first = false;
        std::istringstream in = classic_stream(line);
        std::size_t k = 0;
        int32_t value;
        while (in >> value) {
            checked_at(grid, k).second.push_back(value);
            if (in.peek() == delimiter) in.get();
            ++k;
        }
        if (k == 0) continue;  // not a map row
        // Later code reads every cell of every entry: a short row would leave holes.
        if (k != fields) {
            throw std::runtime_error("Map row " + std::to_string(map_row) + " has " + std::to_string(k) +
                                     " values where the first line has " + std::to_string(fields) +
                                     " fields");
        }
        ++map_row;
    }
    file.close();
}

void MAP::print() const {
    std::cout << "map \"" << filepath << "\"" << "\n" << std::flush;
    const std::vector<int32_t>& first = checked_at(grid, 0).second;
    std::vector<std::string> lines(first.size());
    for (const auto& entry : grid)
        for (std::size_t x = 0; x < entry.second.size() && x < lines.size(); ++x)
            lines[x] += entry.second[x] != 0 ? '1' : '0';
    for (const std::string& text : lines) std::cout << text << "\n" << std::flush;
}
