#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>

#include <gtest/gtest.h>

// Ends the process as a host crash would: no destructor runs.
[[noreturn]] inline void crashNow()
{
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
}

// Runs fn, which ends with crashNow(), in a child process. Call it while this process runs no
// thread of its own. An fn that returns instead (its run went otherwise than the test expects)
// fails the test.
inline void runAndCrash(const std::function<void()>& fn)
{
    std::fflush(stdout);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::cout.rdbuf(nullptr);
        fn();
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the run before the crash went wrong: " << status;
}
