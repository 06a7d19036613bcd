#include "tools/kvspool/json_out.h"

#include <cstdio>

namespace kvspool {

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (byte < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                    out += escaped;
                } else {
                    out.push_back(c);  // UTF-8 passes through: JSON text is UTF-8
                }
        }
    }
    out.push_back('"');
    return out;
}

void JsonWriter::Separate() {
    if (afterKey_) {
        afterKey_ = false;  // the value of a member follows its name directly
        return;
    }
    if (hasMember_.empty()) return;
    if (hasMember_.back()) text_.push_back(',');
    hasMember_.back() = true;
}

JsonWriter &JsonWriter::BeginObject() {
    Separate();
    text_.push_back('{');
    hasMember_.push_back(false);
    return *this;
}

JsonWriter &JsonWriter::EndObject() {
    text_.push_back('}');
    if (!hasMember_.empty()) hasMember_.pop_back();
    return *this;
}

JsonWriter &JsonWriter::BeginArray() {
    Separate();
    text_.push_back('[');
    hasMember_.push_back(false);
    return *this;
}

JsonWriter &JsonWriter::EndArray() {
    text_.push_back(']');
    if (!hasMember_.empty()) hasMember_.pop_back();
    return *this;
}

JsonWriter &JsonWriter::Key(std::string_view name) {
    Separate();
    text_ += JsonString(name);
    text_.push_back(':');
    afterKey_ = true;
    return *this;
}

JsonWriter &JsonWriter::String(std::string_view text) {
    Separate();
    text_ += JsonString(text);
    return *this;
}

JsonWriter &JsonWriter::Number(long long number) {
    Separate();
    text_ += std::to_string(number);
    return *this;
}

JsonWriter &JsonWriter::Bool(bool value) {
    Separate();
    text_ += value ? "true" : "false";
    return *this;
}

JsonWriter &JsonWriter::Null() {
    Separate();
    text_ += "null";
    return *this;
}

JsonWriter &JsonWriter::StringArray(const std::vector<std::string> &items) {
    BeginArray();
    for (const std::string &item : items) String(item);
    return EndArray();
}

void JsonWriter::Print() const { std::printf("%s\n", text_.c_str()); }

}  // namespace kvspool
