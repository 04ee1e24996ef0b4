#pragma once
// The services the analysis passes get from the application.
#include "analysis/pass_run.hpp"

namespace tovimar {

class App;

PassServices pass_services(App& app);

// Plugs every analysis pass into its launcher.
void register_analysis_passes();

}  // namespace tovimar
