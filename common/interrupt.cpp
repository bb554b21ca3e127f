/*
 * Handles Ctrl-C by blocking SIGINT in every thread and receiving it synchronously in one detached
 * thread, which then ends the process.
 */
#include "common/interrupt.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace common {

void startInterruptTask() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        static const char line[] = "\nshutting down...\n";
        ssize_t ignored = ::write(1, line, sizeof line - 1);
        (void)ignored;
        // _Exit runs no atexit handlers or static destructors.
        std::_Exit(0);
    }).detach();
}

}  // namespace common
