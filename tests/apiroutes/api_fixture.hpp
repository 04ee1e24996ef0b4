#pragma once
// The local API fixture lives with the shared test helpers (the hardening tests use it too).
#include "support/api_fixture.hpp"
