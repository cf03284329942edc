// An environment variable set for the length of a scope, for a test that
// points the code under test (or a daemon it starts, which inherits the
// environment) somewhere else: TMPDIR at a directory of the test's own.
#ifndef PIXELD_TESTS_SUPPORT_SCOPEDENV_H
#define PIXELD_TESTS_SUPPORT_SCOPEDENV_H

#include <cstdlib>
#include <string>

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* old = std::getenv(name);
        hadValue_ = old != nullptr;
        if (old) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (hadValue_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::string old_;
    bool hadValue_;
};

#endif
