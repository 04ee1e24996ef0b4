// Headers most test programs include, precompiled once for all of them: the
// core's own set, the test framework, and the project headers that many cases
// share (the application, its dispatcher and headless window, the test home).
#pragma once
#include "pch.hpp"

#include <condition_variable>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"
