#pragma once
// Once a model session exists, the end of the process is immediate: the exit guard
// flushes the logs and ends the process with its exit status, skipping the exit
// handlers registered before it (static destructors among them), which could otherwise
// run after parts of the runtime library are gone.
namespace tovimar {

// Lets install_exit_guard act (the application does this at start-up; test programs never do).
void permit_exit_guard();

// Registers the guard on the first call in a process where it is permitted; later calls do nothing.
// Model owners call it after creating a session.
void install_exit_guard();

// The same, under the name some model owners use.
inline void init_onnx_runtime() { install_exit_guard(); }

}  // namespace tovimar
