/*
 * Runs a test body in a forked child, whose exit status tells the parent whether gtest recorded a
 * failure.
 */
#include "tests/support/OwnProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

bool passesInOwnProcess(const std::function<void()>& body) {
    const pid_t runner = fork();
    if (runner < 0) return false;
    if (runner == 0) {
        body();
        // _exit does not flush stdio, so buffered failure messages would be lost.
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    return waitpid(runner, &status, 0) == runner && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
