#pragma once
// A minimal test harness: CHECK records failures, run() reports and sets the exit code.
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace check {

inline int& failures() { static int n = 0; return n; }
inline std::vector<std::pair<std::string, std::function<void()>>>& cases() {
    static std::vector<std::pair<std::string, std::function<void()>>> c;
    return c;
}
struct Register {
    Register(const char* name, std::function<void()> body) { cases().emplace_back(name, std::move(body)); }
};

// Captures what the code under test writes to std::cout.
class Capture {
public:
    Capture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~Capture() { std::cout.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }
private:
    std::ostringstream buffer_;
    std::streambuf* old_;
};

inline int run() {
    int failed_cases = 0;
    for (auto& [name, body] : cases()) {
        const int before = failures();
        try {
            body();
        } catch (const std::exception& e) {
            std::cerr << name << ": unexpected exception: " << e.what() << "\n";
            ++failures();
        }
        if (failures() != before) ++failed_cases;
    }
    const int passed = static_cast<int>(cases().size()) - failed_cases;
    std::cout << passed << " passed, " << failed_cases << " failed\n";
    return failed_cases == 0 ? 0 : 1;
}

}  // namespace check

#define CHECK_CONCAT2(a, b) a##b
#define CHECK_CONCAT(a, b) CHECK_CONCAT2(a, b)
#define TEST_CASE(name) \
    static void CHECK_CONCAT(test_, __LINE__)(); \
    static check::Register CHECK_CONCAT(reg_, __LINE__)(name, CHECK_CONCAT(test_, __LINE__)); \
    static void CHECK_CONCAT(test_, __LINE__)()
#define CHECK(cond) \
    do { \
        if (!(cond)) { \
            std::cerr << __FILE__ << ":" << __LINE__ << ": CHECK(" #cond ") failed\n"; \
            ++check::failures(); \
        } \
    } while (0)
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
