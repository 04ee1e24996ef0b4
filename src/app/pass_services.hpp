#pragma once
// The services the analysis passes get from the application.
#include "analysis/pass_run.hpp"

namespace tovimar {

class App;

PassServices pass_services(App& app);

// Plugs every analysis pass, the text-vector pass included, into the application's scheduler.
void register_analysis_passes(App& app);

// At start-up: the on-screen-text pass when its models are there, else a task that
// downloads them (the finished download starts the pass).
void start_ocr_pass_or_fetch(App& app);

}  // namespace tovimar
