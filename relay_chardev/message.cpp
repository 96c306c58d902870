// SPDX-License-Identifier: GPL-3.0-or-later
#include "message.h"

#include <cstdarg>
#include <cstdio>

// Formats one diagnostic into the caller's fixed buffer; vsnprintf cuts longer text and terminates
// it.
void say(Message &message, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(message.text.data(), message.text.size(), format, args);
    va_end(args);
}
