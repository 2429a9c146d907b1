// platform::DefaultsValue: one value of the user defaults, property-list style.
// Seven kinds: Bool, Int (64-bit), Double (finite only), String (UTF-8), Data
// (bytes), Array and Dictionary (string keys, sorted). A Bool is never a number:
// true stays Bool and 1 stays Int, in memory and on disk.
//
// Values are plain copyable data with no thread affinity.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

class DefaultsValue {
public:
    enum class Type { Bool, Int, Double, String, Data, Array, Dictionary };
    using Data = std::vector<std::uint8_t>;
    using Array = std::vector<DefaultsValue>;
    using Dictionary = std::map<std::string, DefaultsValue>;

    DefaultsValue() : v_(false) {}
    DefaultsValue(bool b) : v_(b) {}
    // Signed integers of any width and unsigned ones narrower than 64 bits; a
    // 64-bit unsigned value may not fit and must be converted by the caller.
    template <std::integral T>
        requires(!std::same_as<T, bool> && (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t)))
    DefaultsValue(T i) : v_(static_cast<std::int64_t>(i)) {}
    // A non-finite double is representable here but refused by UserDefaults::set.
    DefaultsValue(double d) : v_(d) {}
    DefaultsValue(std::string s) : v_(std::move(s)) {}
    DefaultsValue(std::string_view s) : v_(std::string(s)) {}
    DefaultsValue(const char* s) : v_(std::string(s ? s : "")) {}
    DefaultsValue(Data d) : v_(std::move(d)) {}
    DefaultsValue(Array a) : v_(std::move(a)) {}
    DefaultsValue(Dictionary d) : v_(std::move(d)) {}

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isInt() const { return type() == Type::Int; }
    bool isDouble() const { return type() == Type::Double; }
    bool isString() const { return type() == Type::String; }

    // Typed access; each returns null when the value holds another kind.
    const bool* asBool() const { return std::get_if<bool>(&v_); }
    const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&v_); }
    const double* asDouble() const { return std::get_if<double>(&v_); }
    const std::string* asString() const { return std::get_if<std::string>(&v_); }
    const Data* asData() const { return std::get_if<Data>(&v_); }
    const Array* asArray() const { return std::get_if<Array>(&v_); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&v_); }

    friend bool operator==(const DefaultsValue& a, const DefaultsValue& b) { return a.v_ == b.v_; }

    // Short name of a kind, for log lines: "Bool", "Int", ...
    static const char* typeName(Type t);

private:
    std::variant<bool, std::int64_t, double, std::string, Data, Array, Dictionary> v_;
};

}  // namespace platform
