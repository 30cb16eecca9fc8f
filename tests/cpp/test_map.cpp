/*
 * Feeds small text files and matrices to MAP and checks the grid, sizes, visitable cells,
 * delimiter and console text that come out, or the exception thrown. The helpers write their files
 * into one temporary directory, and a check::Capture around a load holds what it prints, so a test
 * can compare it or keep it off the console. Most layouts are judged against one shared example
 * map. The later tests turn to special files and, in builds without sanitizers, to loads in a
 * child process with a limited address space.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.hpp"
#include "map/map.hpp"

namespace {

// The lambda runs on the first call, so the whole run shares one directory and a later file of the
// same name replaces the earlier one. The pattern is an array and not a literal pointer because
// mkdtemp writes the chosen name into it.
std::string temp_dir() {
    static std::string dir = [] {
        char pattern[] = "/tmp/velmora-map-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    return dir;
}

// The stream is a temporary, closed at the end of its statement, so the text is on disk before the
// path is returned. Binary mode keeps "\r\n" and NUL bytes as given.
std::string write_file(const std::string& name, const std::string& text) {
    const std::string path = temp_dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

using Grid = std::vector<std::pair<int32_t, std::vector<int32_t>>>;
using Cells = std::vector<std::pair<int32_t, int32_t>>;

// The grid is keyed by text column, each entry listing that column from the top line down: "1,0,1"
// over "0,1,1" gives column 0 as {1, 0} and column 2 as {1, 1}. So rows counts text columns (3)
// and cols counts text lines (2).
const Grid example_grid = {{0, {1, 0}}, {1, {0, 1}}, {2, {1, 1}}};
// Pairs are (line, column) of the cells holding 1, in column order: column 2 holds 1 in both lines
// and gives {0, 2} and then {1, 2}.
const Cells example_visitable = {{0, 0}, {1, 1}, {0, 2}, {1, 2}};

// An exception from the constructor is not caught here, so a refused text ends the calling test
// instead of returning false.
bool loads_example(const std::string& text) {
    check::Capture quiet;
    MAP map(write_file("example.csv", text));
    return map.grid == example_grid && map.rows == 3 && map.cols == 2 && map.visitable == example_visitable;
}

}  // namespace

// The matrix has the shape of the text, 2 x 3, so both constructors must turn it the same way to
// reach 3 rows and 2 cols.
TEST_CASE("file and matrix give the same map") {
    check::Capture quiet;
    MAP from_file(write_file("two.csv", "1,0,1\n0,1,1\n"));
    CHECK(from_file.grid == example_grid);
    CHECK_EQ(from_file.rows, 3);
    CHECK_EQ(from_file.cols, 2);
    CHECK(from_file.visitable == example_visitable);
    CHECK_EQ(from_file.delimiter, ',');

    Eigen::MatrixXi base(2, 3);
    base << 1, 0, 1, 0, 1, 1;
    MAP from_matrix(base);
    CHECK(from_matrix.grid == example_grid);
    CHECK_EQ(from_matrix.rows, 3);
    CHECK_EQ(from_matrix.cols, 2);
    CHECK(from_matrix.visitable == example_visitable);
    CHECK_EQ(from_matrix.filepath, std::string("Not provided"));
    CHECK_EQ(from_matrix.filename, std::string("Not provided"));
}

// Blank lines and lines without a leading number are passed over, one trailing delimiter adds no
// value, and extra spaces are accepted after a delimiter in a later line.
TEST_CASE("accepted spellings of the same map") {
    const char* variants[] = {
        "1,0,1\n0,1,1\n", "1;0;1\n0;1;1\n", "1 0 1\n0 1 1\n", "1,0,1,\n0,1,1,\n", "1,0,1\r\n0,1,1\r\n",
        "1,0,1\n\n0,1,1\n", "1,0,1\nsome text\n0,1,1", "1, 0, 1\n0,  1, 1\n", "1 0 1\n0  1 1\n",
        "+1,0,1\n0,1,1\n",
    };
    for (const char* text : variants) {
        if (!loads_example(text)) {
            std::cerr << "variant not loaded as the example: " << text << "\n";
            ++check::failures();
        }
    }
}

// The first line alone decides: "\n1,0\n" is refused although its second line has a comma, and
// "1\n" because a lone number shows no delimiter.
TEST_CASE("delimiter recognition") {
    check::Capture quiet;
    CHECK_EQ(MAP(write_file("semi.csv", "1;0;1\n")).delimiter, ';');
    CHECK_EQ(MAP(write_file("space.csv", "1 0 1\n")).delimiter, ' ');
    const char* unrecognised[] = {"1\t0\t1\n0\t1\t1\n", "", "\n1,0\n", "x,y\n1,0\n", "1\n", "  \n"};
    for (const char* text : unrecognised)
        CHECK_THROWS(MAP(write_file("bad.csv", text)), std::runtime_error, "Could not recognise delimiter in map");
}

// The comma is needed to recognise the delimiter, since "1\n" is refused, yet the empty field
// after it does not count as a second column.
TEST_CASE("a single trailing-comma value is a one-cell map") {
    check::Capture quiet;
    MAP map(write_file("one.csv", "1,\n"));
    CHECK_EQ(map.rows, 1);
    CHECK_EQ(map.cols, 1);
    CHECK(map.visitable == Cells({{0, 0}}));
}

// A line longer than the first fails with another exception type than a short one: the fourth
// value has no column to go to.
TEST_CASE("too many values in a later line") {
    check::Capture quiet;
    CHECK_THROWS(MAP(write_file("long.csv", "1,0,1\n0,1,1,1\n")), std::out_of_range, "vector");
}

// Fields of the first line are counted by delimiter, values by what parses before the line stops
// making sense. "0,1.5,1" yields 0 and 1 and stops at the point, hence 2 values; 99999999999 does
// not fit 32 bits, hence 1. In "1,0,1,\r\n" the carriage return after the last comma makes a
// fourth field.
TEST_CASE("value lists of unequal length are refused") {
    check::Capture quiet;
    const std::pair<const char*, const char*> cases[] = {
        {"1,0,1\n0,1\n", "Map row 1 has 2 values where the first line has 3 fields"},
        {"1,0,1\n0 ,1,1\n", "Map row 1 has 1 values where the first line has 3 fields"},
        {"1,0,1\n0,,1\n", "Map row 1 has 1 values where the first line has 3 fields"},
        {"1,0,1\n0,1.5,1\n", "Map row 1 has 2 values where the first line has 3 fields"},
        {"1,0,1\n0,99999999999,1\n", "Map row 1 has 1 values where the first line has 3 fields"},
        {"1,0,1,\r\n0,1,1\r\n", "Map row 0 has 3 values where the first line has 4 fields"},
        {"1,,1\n", "Map row 0 has 1 values where the first line has 3 fields"},
        {" 1 0 1\n", "Map row 0 has 3 values where the first line has 4 fields"},
        {"1 0  1\n", "Map row 0 has 3 values where the first line has 4 fields"},
        {"1x1,1\n", "Map row 0 has 1 values where the first line has 2 fields"},
    };
    for (const auto& [text, message] : cases) CHECK_THROWS(MAP(write_file("short.csv", text)), std::runtime_error, message);
}

// A backslash is not a separator, and a path ending in a slash has an empty name. The paths are
// relative, so none of them may exist in the working directory.
TEST_CASE("file name is the path after its last slash") {
    const std::pair<const char*, const char*> cases[] = {
        {"maps/sea/a.csv", "a.csv"}, {"a.csv", "a.csv"}, {"maps/", ""}, {"dir\\b.csv", "dir\\b.csv"}};
    for (const auto& [path, name] : cases) {
        check::Capture out;
        try {
            // Braces are needed: with parentheses this line would declare a function taking a
            // string named path. The exception is ignored because the printed line is what counts
            // here.
            MAP map{std::string(path)};
        } catch (const std::runtime_error&) {
        }
        const std::string expected = std::string("\x1b[1;31mmap \"") + name + "\" does not exist\x1b[0m\n";
        CHECK_EQ(out.text(), expected);
    }
}

TEST_CASE("missing file: red line, then the open error") {
    check::Capture out;
    CHECK_THROWS(MAP(temp_dir() + "/missing.csv"), std::runtime_error, "Could not open file");
    CHECK_EQ(out.text(), std::string("\x1b[1;31mmap \"missing.csv\" does not exist\x1b[0m\n"));
}

// The part before the NUL is a real file, which a call taking a C string would open. The length 5
// is passed because the string would otherwise end at its first byte.
TEST_CASE("a path with a NUL byte names no file") {
    const std::string real = write_file("nul.csv", "1,1\n");
    check::Capture out;
    CHECK_THROWS(MAP(real + std::string("\0junk", 5)), std::runtime_error, "Could not open file");
    CHECK_EQ(out.text().find("does not exist") != std::string::npos, true);
}

TEST_CASE("exists") {
    check::Capture quiet;
    MAP map(write_file("present.csv", "1,1\n"));
    CHECK(map.exists());
    // exists() answers for the current value of the public filepath, not for the file the map was
    // loaded from.
    map.filepath = temp_dir() + "/absent.csv";
    CHECK(!map.exists());
}

// A 2 is left out of the visitable cells but printed as 1, so the first line "1,0,2" comes out as
// 101.
TEST_CASE("blocked values and print") {
    check::Capture out;
    MAP map(write_file("print.csv", "1,0,2\n0,1,1\n"));
    CHECK(map.visitable == Cells({{0, 0}, {1, 1}, {1, 2}}));
    map.print();
    CHECK_EQ(out.text(), "map \"" + map.filepath + "\"\n101\n011\n");
}

// A 4 x 0 matrix becomes 0 rows and 4 cols, the same turn as for text. The oversized matrix has
// 2^31 rows, one more than a 32-bit count can hold, and no columns, so it takes no memory for
// cells. The header line is printed before print() throws.
TEST_CASE("matrix of any shape, print of an empty map") {
    check::Capture out;
    MAP empty{Eigen::MatrixXi(0, 0)};
    CHECK_EQ(empty.rows, 0);
    CHECK_EQ(empty.cols, 0);
    MAP no_columns{Eigen::MatrixXi(4, 0)};
    CHECK_EQ(no_columns.rows, 0);
    CHECK_EQ(no_columns.cols, 4);
    CHECK_THROWS(empty.print(), std::out_of_range, "vector");
    CHECK_THROWS(MAP{Eigen::MatrixXi(Eigen::Index(1) << 31, 0)}, std::runtime_error,
                 "base matrix of 2147483648x0 cells is too large for a map");
    CHECK_EQ(out.text(), std::string("map \"Not provided\"\n"));
}

// The directory and the device /dev/null are refused like the pipes, and with the same printed
// line as a missing file.
TEST_CASE("only regular files are opened, after following links") {
    const std::string fifo = temp_dir() + "/pipe.csv";
    CHECK_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link_to_fifo = temp_dir() + "/pipe-link.csv";
    CHECK_EQ(symlink(fifo.c_str(), link_to_fifo.c_str()), 0);
    // Opening a pipe with no writer would block: each of these must return at once.
    for (const std::string& path : {fifo, link_to_fifo, temp_dir(), std::string("/dev/null")}) {
        check::Capture out;
        CHECK_THROWS(MAP{path}, std::runtime_error, "Could not open file");
        CHECK(out.text().find("does not exist") != std::string::npos);
    }
    const std::string link_to_file = temp_dir() + "/file-link.csv";
    CHECK_EQ(symlink(write_file("target.csv", "1,0,1\n0,1,1\n").c_str(), link_to_file.c_str()), 0);
    check::Capture quiet;
    CHECK(MAP(link_to_file).grid == example_grid);
}

TEST_CASE("a read error is not the end of the file") {
    // A regular file whose first read fails (address 0 of this process).
    const char* path = "/proc/self/mem";
    // Without a readable /proc the test passes with nothing checked.
    if (access(path, R_OK) != 0) return;
    check::Capture out;
    CHECK_THROWS(MAP{std::string(path)}, std::runtime_error, "Could not read file");
    CHECK_EQ(out.text(), std::string());
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // shadow memory needs the address space
namespace {

// Loads `path` in a child process that may map only `headroom` more bytes than it
// has now. Returns 0 for std::bad_alloc, 1 for a map, 2 for another exception.
int load_with_address_space_limit(const std::string& path, long headroom) {
    // The limit cannot be raised again by an unprivileged process, so it is set in a child and the
    // test program itself keeps its memory.
    const pid_t child = fork();
    if (child == 0) {
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            // The first number of statm is the mapped size in pages; times the page size it gives
            // the bytes in use, to which the headroom is added.
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        const rlim_t limit = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + headroom);
        const struct rlimit bound = {limit, limit};
        setrlimit(RLIMIT_AS, &bound);
        // A stream without a buffer drops its output, so the child prints nothing into the
        // parent's console.
        std::cout.rdbuf(nullptr);
        try {
            MAP map(path);
            // _exit skips the exit handlers and the flushing of buffers copied from the parent,
            // which would otherwise run or appear twice.
            _exit(1);
        } catch (const std::bad_alloc&) {
            _exit(0);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal gives 100 plus its number, such as 106 for an abort, which cannot
    // be taken for 0, 1 or 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

std::string write_repeated(const std::string& name, const std::string& head, char fill, std::size_t count,
                           const std::string& tail) {
    const std::string path = temp_dir() + "/" + name;
    std::ofstream file(path, std::ios::binary);
    file << head;
    // The fill goes out in blocks of 1 MiB, so the parent never holds the long line. The last
    // write is cut to what is left of count.
    const std::string block(1 << 20, fill);
    for (std::size_t done = 0; done < count; done += block.size())
        file.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), count - done)));
    file << tail;
    return path;
}

}  // namespace

TEST_CASE("running out of memory while reading is a memory error, not a shorter map") {
    // Rows, a 256 MB line of NUL bytes, more rows: a line that cannot hold a row is
    // passed over without being held, so all five rows load within a small limit.
    const std::string nul_line = write_repeated("nul-run.csv", "1,1\n1,1\n1,1\n", '\0', std::size_t(256) << 20,
                                                "\n1,1\n1,1\n");
    // The 64 MB of headroom is a quarter of the line, so a load that stored the line would return
    // 0 here.
    CHECK_EQ(load_with_address_space_limit(nul_line, 64L << 20), 1);
    {
        check::Capture quiet;
        const MAP map(nul_line);
        CHECK_EQ(map.rows, 2);
        CHECK_EQ(map.cols, 5);
    }
    // The same run as a first line: no integer can start it.
    const std::string nul_first = write_repeated("nul-first.csv", "", '\0', std::size_t(256) << 20, "\n1,1\n");
    CHECK_EQ(load_with_address_space_limit(nul_first, 64L << 20), 2);
    {
        check::Capture quiet;
        CHECK_THROWS(MAP{nul_first}, std::runtime_error, "Could not recognise delimiter in map");
    }
    // Large files are deleted once used to keep the disk space low.
    std::remove(nul_first.c_str());
    // A run of digits is one number out of range, and has to be read to know it.
    const std::string digits = write_repeated("digit-run.csv", "1,1\n", '7', std::size_t(256) << 20, "\n1,1\n");
    CHECK_EQ(load_with_address_space_limit(digits, 192L << 20), 0);
    std::remove(digits.c_str());
    // A first line of 4 million fields needs far more for its entries than for its text.
    std::string wide;
    // The text is 8 MB. On a 64-bit system a grid entry, an index and a vector, takes about 32
    // bytes, so 4 million need 128 million bytes, above the 96 MB allowed before any value is
    // stored.
    for (int i = 0; i < 4000000; ++i) wide += "1,";
    const std::string wide_line = write_file("wide.csv", wide + "\n");
    CHECK_EQ(load_with_address_space_limit(wide_line, 96L << 20), 0);
    std::remove(nul_line.c_str());
    std::remove(wide_line.c_str());
}
#endif

int main() { return check::run(); }
