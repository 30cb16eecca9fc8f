/*
 * Cases are stored as named callables in one shared list, and a failed check adds to one shared
 * counter without ending its case. The runner calls the cases in the order they were added and
 * compares the counter before and after each one to decide whether it failed. All cases must
 * therefore be registered before the runner starts.
 */
#pragma once
// A minimal test harness: CHECK records failures, run() reports and sets the exit code.
// Cases register at static initialisation (TEST_CASE) or from main (check::add, for
// cases generated from tables); check::skip ends a case that cannot run here.
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace check {

// A function-local static is built on first use, so a registration during static initialisation
// works whatever order the source files are initialised in.
inline int& failures() { static int n = 0; return n; }
inline std::vector<std::pair<std::string, std::function<void()>>>& cases() {
    static std::vector<std::pair<std::string, std::function<void()>>> c;
    return c;
}
struct Register {
    Register(std::string name, std::function<void()> body) { cases().emplace_back(std::move(name), std::move(body)); }
};
inline void add(std::string name, std::function<void()> body) { Register(std::move(name), std::move(body)); }

// Not derived from std::exception, so a handler for that type lets a skip pass through to run().
struct Skipped {
    std::string reason;
};
[[noreturn]] inline void skip(std::string reason) { throw Skipped{std::move(reason)}; }

// Captures what the code under test writes to std::cout.
class Capture {
public:
    // buffer_ must stay declared before old_: members are built in declaration order, and this
    // initialiser already uses the buffer.
    Capture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~Capture() { std::cout.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }
private:
    std::ostringstream buffer_;
    std::streambuf* old_;
};

inline int run() {
    int failed_cases = 0;
    int skipped_cases = 0;
    // A body must not add cases, because growing the vector would invalidate this loop.
    for (auto& [name, body] : cases()) {
        const int before = failures();
        try {
            body();
        } catch (const Skipped& s) {
            std::cout << "skip: " << name << ": " << s.reason << "\n";
            ++skipped_cases;
            continue;
        } catch (const std::exception& e) {
            std::cerr << name << ": unexpected exception: " << e.what() << "\n";
            // Counting the exception as a failure makes the comparison below mark the case as
            // failed.
            ++failures();
        }
        // Three failed checks in one case raise the counter by three but failed_cases by one.
        if (failures() != before) {
            std::cerr << "FAIL: " << name << "\n";
            ++failed_cases;
        }
    }
    const int passed = static_cast<int>(cases().size()) - failed_cases - skipped_cases;
    std::cout << passed << " passed, " << failed_cases << " failed";
    if (skipped_cases > 0) std::cout << ", " << skipped_cases << " skipped";
    std::cout << "\n";
    return failed_cases == 0 ? 0 : 1;
}

}  // namespace check

#define CHECK_CONCAT2(a, b) a##b
#define CHECK_CONCAT(a, b) CHECK_CONCAT2(a, b)
#define TEST_CASE(name) \
    static void CHECK_CONCAT(test_, __LINE__)(); \
    static check::Register CHECK_CONCAT(reg_, __LINE__)(name, CHECK_CONCAT(test_, __LINE__)); \
    static void CHECK_CONCAT(test_, __LINE__)()
// CHECK_MSG takes a message (anything streamable) that says what went wrong.
#define CHECK_MSG(cond, message) \
    do { \
        if (!(cond)) { \
            std::cerr << __FILE__ << ":" << __LINE__ << ": " << message << "\n"; \
            ++check::failures(); \
        } \
    } while (0)
#define CHECK(cond) CHECK_MSG(cond, "CHECK(" #cond ") failed")
// Each operand is bound once, so one with side effects, such as a generator call, is not run again
// for the message.
#define CHECK_EQ(a, b) \
    do { \
        auto&& va = (a); \
        auto&& vb = (b); \
        if (!(va == vb)) { \
            std::cerr << __FILE__ << ":" << __LINE__ << ": " #a " == " #b " failed: " << va << " vs " << vb << "\n"; \
            ++check::failures(); \
        } \
    } while (0)
// Expects `expr` to throw exactly `Type` with message `text`.
#define CHECK_THROWS(expr, Type, text) \
    do { \
        bool thrown = false; \
        try { \
            expr; \
        } catch (const Type& e) { \
            thrown = true; \
            if (std::string(e.what()) != (text)) { \
                std::cerr << __FILE__ << ":" << __LINE__ << ": message '" << e.what() << "' != '" << (text) << "'\n"; \
                ++check::failures(); \
            } \
        } \
        if (!thrown) { \
            std::cerr << __FILE__ << ":" << __LINE__ << ": " #expr " did not throw " #Type "\n"; \
            ++check::failures(); \
        } \
    } while (0)
