// The front's symbols, bound once before it forks its children.
#pragma once

// Runs the front again with every symbol of the host, its libraries and modules bound at load
// (LD_BIND_NOW), unless it already is; the variable is then taken out of the environment that
// its requests, workers and tools inherit. Bound lazily, each child of the front would resolve
// again every function it calls first, and copy each page of addresses it writes. A failed exec
// leaves the front lazily bound.
void BindFrontNow(char* argv[]);
