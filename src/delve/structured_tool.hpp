#pragma once
// Typed tools: a tool whose arguments are decoded into a plain record before
// its body runs, with the argument schema written from the same description
// of the record. A record type T describes itself by specialising
// RecordFields<T> with a `fields()` returning a tuple of field(name, &T::m);
// members may be std::string, std::vector<U> or another described record, and
// every field is required.
//
// Decoding walks the JSON value and collects errors the way the model is used
// to read them: "Could not cast to object!", "Could not cast to string.",
// "Could not cast to array!", "Failed to parse field '<f>': <inner>",
// "Field named '<f>' not found.", several errors of one object as "Found N
// errors:" with numbered, indented lines (at most 10 shown). A list stops at
// its first bad element. Keys that name no field are ignored.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/tools.hpp"

namespace delve {

using json = nlohmann::json;

template <typename T, typename M>
struct FieldDef {
    const char* name;
    M T::*member;
};

template <typename T, typename M>
constexpr FieldDef<T, M> field(const char* name, M T::*member) {
    return {name, member};
}

template <typename T>
struct RecordFields;  // specialise with: static auto fields() { return std::make_tuple(field(...), ...); }

namespace typed_detail {

template <typename T, typename = void>
struct is_record : std::false_type {};
template <typename T>
struct is_record<T, std::void_t<decltype(RecordFields<T>::fields())>> : std::true_type {};

// The error texts of one object, folded into one text.
std::string combine_errors(const std::vector<std::string>& errors);

template <typename T>
std::optional<std::string> decode(const json& value, T& out);
template <typename T>
json schema_of();

template <typename E>
std::optional<std::string> decode_vector(const json& value, std::vector<E>& out) {
    if (!value.is_array()) return std::string("Could not cast to array!");
    out.clear();
    for (const json& element : value) {
        E item{};
        if (auto error = decode(element, item)) return error;
        out.push_back(std::move(item));
    }
    return std::nullopt;
}

template <typename T>
std::optional<std::string> decode_record(const json& value, T& out) {
    if (!value.is_object()) return std::string("Could not cast to object!");
    std::vector<std::string> errors;
    std::vector<std::string> missing;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    auto it = value.find(f.name);
                    if (it == value.end()) {
                        missing.push_back(std::string("Field named '") + f.name + "' not found.");
                    } else if (auto error = decode(*it, out.*(f.member))) {
                        errors.push_back(std::string("Failed to parse field '") + f.name + "': " + *error);
                    }
                }(),
                ...);
        },
        RecordFields<T>::fields());
    errors.insert(errors.end(), missing.begin(), missing.end());
    if (errors.empty()) return std::nullopt;
    return combine_errors(errors);
}

template <typename T>
struct is_vector : std::false_type {};
template <typename E>
struct is_vector<std::vector<E>> : std::true_type {
    using element = E;
};

template <typename T>
std::optional<std::string> decode(const json& value, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) return std::string("Could not cast to string.");
        out = value.get<std::string>();
        return std::nullopt;
    } else if constexpr (is_vector<T>::value) {
        return decode_vector(value, out);
    } else {
        static_assert(is_record<T>::value, "describe the record with RecordFields<T>");
        return decode_record(value, out);
    }
}

template <typename T>
json schema_of() {
    if constexpr (std::is_same_v<T, std::string>) {
        return json{{"type", "string"}};
    } else if constexpr (is_vector<T>::value) {
        return json{{"type", "array"}, {"items", schema_of<typename is_vector<T>::element>()}};
    } else {
        json properties = json::object();
        json required = json::array();
        std::apply(
            [&](const auto&... f) {
                ((properties[f.name] = schema_of<std::remove_reference_t<decltype(std::declval<T&>().*(f.member))>>(),
                  required.push_back(f.name)),
                 ...);
            },
            RecordFields<T>::fields());
        return json{{"type", "object"}, {"properties", properties}, {"required", required}};
    }
}

}  // namespace typed_detail

// The JSON Schema of a described record, with every definition written in place.
template <typename T>
json record_schema() {
    return typed_detail::schema_of<T>();
}

// Decodes `value` into `out`; the error text on failure.
template <typename T>
std::optional<std::string> decode_record(const json& value, T& out) {
    return typed_detail::decode(value, out);
}

// The schema with every "#/$defs/<name>" reference replaced by its definition
// and no "$schema" or "$defs" left at any depth.
json inline_schema(json schema);

template <typename T>
class InlinedTool : public corvane::BaseTool {
public:
    using Body = std::function<std::string(const T&)>;
    InlinedTool(std::string name, std::string description, Body body)
        : corvane::BaseTool(std::move(name), std::move(description), inline_schema(record_schema<T>())),
          body_(std::move(body)) {}
    std::string invoke(const json& args, const corvane::RunnableConfig&) override {
        T record{};
        if (auto error = decode_record(args, record)) throw corvane::invalid_tool_args(name, *error);
        return body_(record);
    }

private:
    Body body_;
};

template <typename T>
std::shared_ptr<corvane::BaseTool> make_structured_tool(std::string name, std::string description,
                                                        std::function<std::string(const T&)> body) {
    return std::make_shared<InlinedTool<T>>(std::move(name), std::move(description), std::move(body));
}

}  // namespace delve
