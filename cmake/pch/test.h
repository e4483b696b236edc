// The headers nearly every test unit reads, precompiled once for the test code (see
// tolvo_pch_owners in cmake/Tolvo.cmake). A unit still includes what it uses: a build with
// TOLVO_PCH=OFF and TOLVO_UNITY=OFF compiles each one on its own.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/pkg/log/log.h"
#include "lib/errors/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
