// SPDX-License-Identifier: GPL-3.0-or-later
// Waiting for something to happen, instead of sleeping for a guess of how
// long it takes. Header only: the guest drivers use it too.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Calls `done` every `every` until it holds (true) or `bound` has passed
// (false, after one last call).
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds bound = std::chrono::seconds(5),
                std::chrono::milliseconds every = std::chrono::milliseconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(every);
    }
    return true;
}

} // namespace testsupport
