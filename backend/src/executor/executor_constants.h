#pragma once

// Constants and helpers shared by the executor's source files; not part of its interface.

#include <algorithm>
#include <vector>

#include "executor/backend_executor.h"

namespace executor_detail {

constexpr double kPi = 3.14;  // the controller and the recordings agree on this value

constexpr UIVisAPI kRecordSequenceApi = static_cast<UIVisAPI>(8);
constexpr UIVisAPI kPlaybackApi = static_cast<UIVisAPI>(11);
constexpr UIVisAPI kSinglePointApi = static_cast<UIVisAPI>(18);
constexpr UIVisAPI kFlexPointApi = static_cast<UIVisAPI>(19);
constexpr UIVisAPI kSequenceApi = static_cast<UIVisAPI>(21);

constexpr int kDof = 6;

inline bool contains(const std::vector<UIVisAPI>& apis, int controller)
{
    return std::find(apis.begin(), apis.end(), static_cast<UIVisAPI>(controller)) != apis.end();
}

}  // namespace executor_detail
