// SPDX-License-Identifier: GPL-3.0-or-later
// The chase, and the orderly end on SIGINT or SIGTERM.
#pragma once

#include "lookup.h"
#include "options.h"

// Until the chase begins, SIGINT and SIGTERM only record that they came;
// the main flow notices at its next test and ends through clean_up. The
// chase blocks them and takes them in its pauses.
void install_handlers();

// Ends the program through clean_up (status 0) if a stop signal came.
void check_stop(Plan &plan);

// Farewell line, release, exit status 0.
[[noreturn]] void clean_up(Plan &plan);

// For ever, unless a signal or a failed write ends it.
[[noreturn]] void chase(Plan &plan, const Options &options);
