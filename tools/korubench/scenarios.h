// The load generator's scenarios. Each prints a table for people and one
// result line for scripts, and returns the program's exit code.
#pragma once

#include "dialect.h"
#include "options.h"

namespace korubench {

int RunFanout(const Options& options, const Dialect& dialect);
int RunSlowReader(const Options& options, const Dialect& dialect);
int RunConnect(const Options& options, const Dialect& dialect);
// A login storm: many users connect and log in at once and stay.
int RunStorm(const Options& options, const Dialect& dialect);

// The nickname of client n: unique per run, at most 9 characters, so that IRC
// daemons with their short nickname limit take it too.
std::string Nickname(char kind, unsigned run, unsigned n);

}  // namespace korubench
