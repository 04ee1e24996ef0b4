#pragma once
// Builds the sharing server over the application's services.
#include <memory>

#include "share/server.hpp"

namespace tovimar {

class App;

std::unique_ptr<share::ShareServer> make_share_server(App& app);

}  // namespace tovimar
