#pragma once

#include "host/common/channel_value.h"
#include "host/common/hotkey_registration.h"

namespace tesselvoice::host {

/// Reads the "register" arguments from a plain channel value.
[[nodiscard]] RegisterArguments readRegisterArguments(const ChannelValue& arguments);

} // namespace tesselvoice::host
