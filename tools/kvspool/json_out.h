// A small JSON writer for the --json output of the listing commands: one
// document, built value by value, with commas and escapes taken care of.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvspool {

// `text` (UTF-8) as a JSON string literal, quotes included: quotes,
// backslashes and control characters escaped; other characters as they are.
std::string JsonString(std::string_view text);

class JsonWriter {
public:
    JsonWriter &BeginObject();
    JsonWriter &EndObject();
    JsonWriter &BeginArray();
    JsonWriter &EndArray();
    // The name of the next member of the open object.
    JsonWriter &Key(std::string_view name);
    JsonWriter &String(std::string_view text);
    JsonWriter &Number(long long number);
    JsonWriter &Bool(bool value);
    JsonWriter &Null();
    // Key and value in one.
    template <typename Value>
    JsonWriter &Member(std::string_view name, const Value &value) {
        Key(name);
        return Put(value);
    }
    JsonWriter &StringArray(const std::vector<std::string> &items);

    // The document so far.
    const std::string &text() const { return text_; }
    // Writes the document and a line end to stdout.
    void Print() const;

private:
    JsonWriter &Put(std::string_view text) { return String(text); }
    JsonWriter &Put(const std::string &text) { return String(text); }
    JsonWriter &Put(const char *text) { return String(text); }
    JsonWriter &Put(bool value) { return Bool(value); }
    JsonWriter &Put(int number) { return Number(number); }
    JsonWriter &Put(long number) { return Number(number); }
    JsonWriter &Put(long long number) { return Number(number); }
    JsonWriter &Put(unsigned number) { return Number(number); }
    JsonWriter &Put(unsigned long number) { return Number(static_cast<long long>(number)); }
    JsonWriter &Put(unsigned long long number) { return Number(static_cast<long long>(number)); }
    JsonWriter &Put(const std::vector<std::string> &items) { return StringArray(items); }

    // Before a value: the comma that separates it from the one before.
    void Separate();

    std::string text_;
    // One entry per open object or array: whether it has a member yet.
    std::vector<bool> hasMember_;
    bool afterKey_ = false;
};

}  // namespace kvspool
