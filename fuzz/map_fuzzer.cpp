// Coverage-guided fuzz target for the map file reader and both MAP constructors.
//
// Each input is written to a scratch file and loaded through MAP(path). Besides
// crashes, leaks and hangs (found by the sanitizers and libFuzzer), every run is
// checked against an independent reading of the file format below: the same
// outcome (a grid, or the same exception type and message) must come out, the
// loaded map must satisfy the invariants its readers rely on, and the matrix
// constructor given the same values must build the same map. Any disagreement
// aborts, so libFuzzer keeps the input as a crash artifact.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "map/map.hpp"

namespace {

std::string scratch_path;
int scratch_fd = -1;

[[noreturn]] void mismatch(const char* what, const std::string& detail = std::string()) {
    std::fprintf(stderr, "map_fuzzer: %s %s\n", what, detail.c_str());
    std::abort();
}

// ---- Independent reading of the map file format -------------------------------

struct Expected {
    enum Kind { grid, runtime_error, out_of_range } kind = grid;
    std::string message;
    std::vector<std::vector<int32_t>> entries;  // entry y: the values of column y
};

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Formatted extraction of a 32-bit int: skip whitespace, optional sign, decimal
// digits; fails without a digit or outside the 32-bit range.
bool read_int(const std::string& s, std::size_t& pos, int32_t& out) {
    while (pos < s.size() && is_space(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos >= s.size()) return false;
    bool negative = false;
    if (s[pos] == '+' || s[pos] == '-') {
        negative = s[pos] == '-';
        ++pos;
    }
    std::size_t digits = 0;
    int64_t magnitude = 0;
    bool overflow = false;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (!overflow) {
            magnitude = magnitude * 10 + (s[pos] - '0');
            if (magnitude > 2147483648LL) overflow = true;
        }
        ++pos;
        ++digits;
    }
    if (digits == 0 || overflow) return false;
    if (!negative && magnitude > 2147483647LL) return false;
    out = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.empty()) lines.emplace_back();  // an empty file reads as one empty line
    return lines;
}

Expected expected_outcome(const std::string& text) {
    Expected e;
    const std::vector<std::string> lines = split_lines(text);
    const std::string& first = lines[0];

    char delimiter = 0;
    for (std::size_t pos = 0;;) {
        int32_t value;
        if (!read_int(first, pos, value)) break;
        if (pos < first.size() && (first[pos] == ',' || first[pos] == ' ' || first[pos] == ';')) {
            delimiter = first[pos];
            break;
        }
        if (pos >= first.size()) break;
        ++pos;
    }
    if (delimiter == 0) {
        e.kind = Expected::runtime_error;
        e.message = "Could not recognise delimiter in map";
        return e;
    }

    std::size_t fields = 0;
    for (std::size_t start = 0;;) {
        const std::size_t end = first.find(delimiter, start);
        if (end == std::string::npos) {
            if (start < first.size()) ++fields;
            break;
        }
        ++fields;
        start = end + 1;
    }
    e.entries.assign(fields, {});

    std::size_t map_row = 0;
    for (const std::string& line : lines) {
        std::size_t pos = 0;
        std::size_t k = 0;
        int32_t value;
        while (read_int(line, pos, value)) {
            if (k >= fields) {
                e.kind = Expected::out_of_range;
                e.message = "vector";
                return e;
            }
            e.entries[k].push_back(value);
            if (pos < line.size() && line[pos] == delimiter) ++pos;
            ++k;
        }
        if (k == 0) continue;
        if (k != fields) {
            e.kind = Expected::runtime_error;
            e.message = "Map row " + std::to_string(map_row) + " has " + std::to_string(k) +
                        " values where the first line has " + std::to_string(fields) + " fields";
            return e;
        }
        ++map_row;
    }
    return e;
}

// ---- Checks on a loaded map ----------------------------------------------------

void check_invariants(const MAP& map) {
    if (map.rows != static_cast<int32_t>(map.grid.size())) mismatch("rows differs from the number of entries");
    std::vector<std::pair<int32_t, int32_t>> visitable;
    for (int32_t y = 0; y < map.rows; ++y) {
        const auto& entry = map.grid[static_cast<std::size_t>(y)];
        if (entry.first != y) mismatch("entry index out of order");
        if (entry.second.size() != static_cast<std::size_t>(map.cols)) mismatch("entries of unequal length");
        for (int32_t x = 0; x < map.cols; ++x)
            if (entry.second[static_cast<std::size_t>(x)] == 1) visitable.emplace_back(x, y);
    }
    if (visitable != map.visitable) mismatch("visitable list does not match the grid");
}

void check_same_map(const MAP& a, const MAP& b) {
    if (a.rows != b.rows || a.cols != b.cols) mismatch("matrix constructor gave another shape");
    if (a.grid != b.grid) mismatch("matrix constructor gave another grid");
    if (a.visitable != b.visitable) mismatch("matrix constructor gave another visitable list");
}

Eigen::MatrixXi base_matrix_of(const MAP& map) {
    Eigen::MatrixXi base(map.cols, map.rows);
    for (int32_t y = 0; y < map.rows; ++y)
        for (int32_t x = 0; x < map.cols; ++x)
            base(x, y) = map.grid[static_cast<std::size_t>(y)].second[static_cast<std::size_t>(x)];
    return base;
}

void write_scratch(const uint8_t* data, std::size_t size) {
    if (ftruncate(scratch_fd, 0) != 0) mismatch("cannot truncate the scratch file");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(scratch_fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) mismatch("cannot write the scratch file");
        done += static_cast<std::size_t>(n);
    }
}

void fuzz_path_constructor(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Expected expected = expected_outcome(text);
    write_scratch(data, size);
    try {
        MAP map(scratch_path);
        if (expected.kind != Expected::grid) mismatch("loaded a map that should fail with", expected.message);
        check_invariants(map);
        if (map.grid.size() != expected.entries.size()) mismatch("wrong number of entries");
        for (std::size_t y = 0; y < map.grid.size(); ++y)
            if (map.grid[y].second != expected.entries[y]) mismatch("wrong values in entry", std::to_string(y));
        map.print();  // goes to a silenced std::cout
        const MAP from_matrix(base_matrix_of(map));
        check_same_map(map, from_matrix);
    } catch (const std::out_of_range& e) {
        if (expected.kind != Expected::out_of_range || expected.message != e.what())
            mismatch("unexpected out_of_range:", e.what());
    } catch (const std::runtime_error& e) {
        if (expected.kind != Expected::runtime_error || expected.message != e.what())
            mismatch("unexpected runtime_error:", e.what());
    }
}

// The matrix constructor on a small matrix made straight from the bytes: any
// shape, 0 rows or columns included, and values around 1.
void fuzz_matrix_constructor(const uint8_t* data, std::size_t size) {
    if (size < 2) return;
    const Eigen::Index r = data[0] % 9;
    const Eigen::Index c = data[1] % 9;
    Eigen::MatrixXi base(r, c);
    std::size_t at = 2;
    for (Eigen::Index j = 0; j < c; ++j)
        for (Eigen::Index i = 0; i < r; ++i)
            base(i, j) = at < size ? static_cast<int32_t>(static_cast<int8_t>(data[at++])) % 4 : 1;
    const MAP map(base);
    if (map.rows != c || map.cols != r) mismatch("matrix map with swapped shape");
    check_invariants(map);
    for (Eigen::Index j = 0; j < c; ++j)
        for (Eigen::Index i = 0; i < r; ++i)
            if (map.grid[static_cast<std::size_t>(j)].second[static_cast<std::size_t>(i)] != base(i, j))
                mismatch("matrix map lost a value");
    if (map.filepath != "Not provided" || map.filename != "Not provided") mismatch("matrix map path not marked");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A memory-backed directory first: truncating and rewriting a file on disk
    // for every input costs more than the parse.
    const char* tmpdir = std::getenv("TMPDIR");
    for (const char* dir : {"/dev/shm", tmpdir, "/tmp"}) {
        if (!dir || !*dir) continue;
        std::string pattern = std::string(dir) + "/velmora_map_fuzz_XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        scratch_fd = mkstemp(name.data());
        if (scratch_fd >= 0) {
            scratch_path = name.data();
            break;
        }
    }
    if (scratch_fd < 0) mismatch("cannot create a scratch file");
    std::atexit([] { unlink(scratch_path.c_str()); });
    std::cout.rdbuf(nullptr);  // print() output is not wanted
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_path_constructor(data, size);
    fuzz_matrix_constructor(data, size);
    return 0;
}
