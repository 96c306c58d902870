// SPDX-License-Identifier: GPL-3.0-or-later
// The chase, and the orderly end on SIGINT or SIGTERM.
#pragma once

#include "lookup.h"
#include "message.h"
#include "options.h"

// Until the chase begins, SIGINT and SIGTERM only record that they came;
// main tests for it before the chase, which blocks them and takes them in
// its pauses.
void install_handlers();

bool stop_requested();

enum class ChaseEnd { Stopped, WriteFailed };

// For ever, unless a stop signal (Stopped) or a write that the kernel
// refuses (WriteFailed, `error` says which) ends it. Releases nothing.
ChaseEnd chase(const Plan &plan, const Options &options, Message &error);

// After a stop: from here on a further stop signal ends the program at
// once (the kernel releases the lines all the same); then the farewell
// line.
void say_farewell();
