/*
 * Reads the hotkey arguments from a channel value in one pass, leaving at the first mismatch, so
 * the returned shape tells how far the reading got. A value that is not a map keeps the default
 * shape.
 */
#include "host/common/register_arguments.h"

namespace tesselvoice::host {

RegisterArguments readRegisterArguments(const ChannelValue& arguments)
{
    RegisterArguments read;
    if (!arguments.getIf<ChannelMap>())
        return read;
    const ChannelValue* keyCode = arguments.find("keyCode");
    const ChannelValue* modifiers = arguments.find("modifiers");
    if (!keyCode || !modifiers) {
        read.shape = RegisterArguments::Shape::LacksEntry;
        return read;
    }
    const auto* keyName = keyCode->getIf<std::string>();
    if (!keyName) {
        read.shape = RegisterArguments::Shape::KeyCodeNotText;
        return read;
    }
    read.shape = RegisterArguments::Shape::Complete;
    read.keyName = *keyName;
    // A modifiers value that is no list, and list entries that are no text, are skipped; the shape
    // stays Complete.
    if (const auto* list = modifiers->getIf<ChannelList>()) {
        for (const ChannelValue& entry : *list) {
            if (const auto* name = entry.getIf<std::string>())
                read.modifierNames.push_back(*name);
        }
    }
    return read;
}

} // namespace tesselvoice::host
