// The character check and the guarded runner.
#pragma once

#include "core/command.h"
#include "core/spawn.h"

// 1 when text holds none of ";$%&!~`)(<>|", else 0 after printing why on standard output.
int validate_command_string(const char *text);

// -1 when the check refuses cmd's text (nothing starts), else the run's shell-form status.
int run_validated_command(const fetra::command &cmd, const fetra::spawn_plan &plan = {});
