#pragma once
// Shared option kinds, typed reading and help/error output of the command-line parsers.
