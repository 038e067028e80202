/*
 * Checks a command's joined text before running it, so one refused character in any word stops the
 * whole command.
 */
#include "core/guard.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr const char *kRefused = "$%&!~`)(<>|";
}

int validate_command_string(const char *text) {
    if (!text) text = "";
    // The semicolon is looked for first and has its own message, so "a;b|c" reports only ';'.
    if (std::strchr(text, ';')) {
        std::fputs("Invalid character ';' in parameter\n", stdout);
        return 0;
    }
    if (std::strpbrk(text, kRefused)) {
        std::printf("Parameter contains one or more invalid characters (%s)\n", kRefused);
        return 0;
    }
    return 1;
}

int run_validated_command(const fetra::command &cmd, const fetra::spawn_plan &plan) {
    if (validate_command_string(cmd.text().c_str()) != 1) return -1;
    return fetra::shell_status(fetra::run_command(cmd, plan));
}
