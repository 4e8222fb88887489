#pragma once

// Gives the heap's free pages back to the system. Reading a large request can take many times
// its size; without this the process would keep that peak for its whole life.
void returnFreedMemory();
