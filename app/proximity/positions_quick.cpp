// The feed's usual message read with simdjson's On-Demand API (see positions_quick.h). The header
// makes that API's code for one kind of processor, chosen when compiling: here, on x86-64, the
// AVX2 one, in a file of its own whose functions alone are compiled for it, and used only where
// simdjson found that the processor has it.

#include "app/proximity/positions_quick.h"

#include <optional>

// This file is made for AVX2 on x86-64 (see app/CMakeLists.txt), so simdjson's header makes its
// "haswell" kind of code here; the whole reading, in positions_message.cpp, runs anywhere.
#if defined(__x86_64__) && !(defined(__AVX2__) && defined(__BMI__) && defined(__PCLMUL__) && defined(__LZCNT__))
#error "positions_quick.cpp is to be compiled for AVX2, BMI, PCLMUL and LZCNT"
#endif
#include <simdjson.h>

namespace tesselvoice::positions {

// From positions_message.cpp, made for any processor.
std::optional<double> parseNumberText(std::string_view text);

struct QuickReader::Parser {
    simdjson::ondemand::parser parser;
};

namespace {

using simdjson::ondemand::json_type;

constexpr std::string_view kMessageType = "player_positions";

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool quickCoordinate(simdjson::ondemand::value& value, double& out)
{
    json_type type{};
    if (value.type().get(type) != simdjson::SUCCESS)
        return false;
    if (type == json_type::number)
        return value.get_double().get(out) == simdjson::SUCCESS;
    std::string_view text;
    if (type != json_type::string || value.get_string().get(text) != simdjson::SUCCESS)
        return false;
    const auto number = parseNumberText(text);
    out = number.value_or(0.0);
    return number.has_value();
}

bool quickPosition(simdjson::ondemand::value& value, QuickEntry& out)
{
    simdjson::ondemand::object location;
    if (value.get_object().get(location) != simdjson::SUCCESS)
        return false;
    double axes[3] = {0, 0, 0};
    bool seen[3] = {false, false, false};
    for (auto item : location) {
        simdjson::ondemand::field field;
        if (std::move(item).get(field) != simdjson::SUCCESS)
            return false;
        const simdjson::ondemand::raw_json_string key = field.key();
        const int axis = key.unsafe_is_equal("x") ? 0 : key.unsafe_is_equal("y") ? 1 : key.unsafe_is_equal("z") ? 2 : -1;
        if (axis < 0 || seen[axis] || !quickCoordinate(field.value(), axes[axis]))
            return false;
        seen[axis] = true;
    }
    if (!seen[0] || !seen[1] || !seen[2])
        return false;
    out.x = axes[0];
    out.y = axes[1];
    out.z = axes[2];
    return true;
}

bool quickId(simdjson::ondemand::value& value, QuickEntry& id)
{
    json_type type{};
    if (value.type().get(type) != simdjson::SUCCESS)
        return false;
    if (type == json_type::string) {
        id.integer = false;
        return value.get_string().get(id.text) == simdjson::SUCCESS;
    }
    // Integers as simdjson's document holds them: anything with a sign, a fraction, an exponent
    // or beyond 64 bits is left to the whole reading.
    if (type != json_type::number)
        return false;
    const std::string_view token = value.raw_json_token();
    if (token.empty() || !isDigit(token.front()))
        return false;
    id.integer = true;
    return value.get_int64().get(id.number) == simdjson::SUCCESS;
}

} // namespace

void QuickReader::destroy(Parser* parser)
{
    delete parser;
}

bool QuickReader::readWith(const char* data, size_t length, void (*add)(void*, const QuickEntry&), void* context)
{
    if (!m_parser)
        m_parser = new Parser;
    simdjson::ondemand::parser& parser = m_parser->parser;
    if (parser.capacity() < length) {
        // Grown with some room, as the whole reading's parser is: a feed's messages differ in
        // length a little from one to the next.
        const size_t roomy = std::min(length + length / 16, parser.max_capacity());
        if (parser.allocate(roomy, parser.max_depth()) != simdjson::SUCCESS)
            return false;
    }
    simdjson::ondemand::document document;
    if (parser.iterate(data, length, length + simdjson::SIMDJSON_PADDING).get(document) != simdjson::SUCCESS)
        return false;
    simdjson::ondemand::object top;
    if (document.get_object().get(top) != simdjson::SUCCESS)
        return false;
    bool typed = false;
    bool listed = false;
    for (auto item : top) {
        simdjson::ondemand::field field;
        if (std::move(item).get(field) != simdjson::SUCCESS)
            return false;
        const simdjson::ondemand::raw_json_string key = field.key();
        if (key.unsafe_is_equal("type")) {
            std::string_view type;
            if (typed || field.value().get_string().get(type) != simdjson::SUCCESS || type != kMessageType)
                return false;
            typed = true;
            continue;
        }
        simdjson::ondemand::array list;
        if (!key.unsafe_is_equal("players") || listed || field.value().get_array().get(list) != simdjson::SUCCESS)
            return false;
        listed = true;
        for (auto element : list) {
            simdjson::ondemand::object object;
            if (element.get_object().get(object) != simdjson::SUCCESS)
                return false;
            QuickEntry entry;
            bool named = false;
            bool located = false;
            for (auto entryItem : object) {
                simdjson::ondemand::field entryField;
                if (std::move(entryItem).get(entryField) != simdjson::SUCCESS)
                    return false;
                const simdjson::ondemand::raw_json_string entryKey = entryField.key();
                if (entryKey.unsafe_is_equal("id") && !named) {
                    if (!quickId(entryField.value(), entry))
                        return false;
                    named = true;
                } else if (entryKey.unsafe_is_equal("location") && !located) {
                    if (!quickPosition(entryField.value(), entry))
                        return false;
                    located = true;
                } else {
                    return false;
                }
            }
            if (!named || !located)
                return false;
            add(context, entry);
        }
    }
    // Nothing after the object: the document's iterator is past its last token.
    return typed && listed && document.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

} // namespace tesselvoice::positions

