#include "core/guard.h"

#include "core/refusal.h"

int validate_command_string(const char *text) {
    if (fetra::found r = fetra::shell_characters_in(text)) {
        fetra::report(*r);
        return 0;
    }
    return 1;
}

int run_validated_command(const fetra::command &cmd, const fetra::spawn_plan &plan) {
    if (validate_command_string(cmd.text().c_str()) != 1) return -1;
    return fetra::shell_status(fetra::run_command(cmd, plan));
}
