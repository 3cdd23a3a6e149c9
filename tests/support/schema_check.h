// Checks a JSON value against a schema of the API reference document, the
// subset of OpenAPI 3.0 schemas the document uses: "$ref" into
// "components"/"schemas", "type", "nullable", "enum", "properties",
// "required", "additionalProperties", "items" and "oneOf".
//
// It is stricter than OpenAPI in one way, on purpose: an object schema that
// lists "properties" and says nothing of "additionalProperties" admits no
// other key. A record that grows a key the document does not list is a
// reference that misdescribes the answer, and so is a request body key the
// document does not name. An object schema with neither ("type": "object"
// alone) stays free-form.
#pragma once

#include <string>
#include <vector>

#include "base/record_codec.h"

namespace corvatel::testing {

class SchemaCheck {
 public:
  // `document` is the whole API reference document; references resolve in it.
  explicit SchemaCheck(const Json& document) : document_(document) {}

  // Each disagreement of `value` with `schema`, as "where: what"; empty when
  // the value fits. `where` names the value's place in the faults.
  std::vector<std::string> Faults(const Json& schema, const Json& value, const std::string& where) const {
    std::vector<std::string> faults;
    Check(schema, value, where, faults);
    return faults;
  }

 private:
  static constexpr std::string_view kPrefix = "#/components/schemas/";

  static bool HasType(const Json& value, const std::string& type) {
    if (type == "string") return value.is_string();
    if (type == "integer") return value.is_number_integer();
    if (type == "number") return value.is_number();
    if (type == "boolean") return value.is_boolean();
    if (type == "array") return value.is_array();
    if (type == "object") return value.is_object();
    return false;
  }

  static std::string Shown(const Json& value) {
    std::string text = value.dump();
    return text.size() > 80 ? text.substr(0, 77) + "..." : text;
  }

  void Check(const Json& schema, const Json& value, const std::string& where, std::vector<std::string>& faults) const {
    // As OpenAPI 3.0.3 has it: "nullable" admits null only beside a "type";
    // the other keywords of the schema (an allOf, a reference) still judge
    // the null.
    if (value.is_null() && schema.value("nullable", false) && schema.contains("type")) return;
    if (schema.contains("$ref")) {
      const std::string ref = schema["$ref"];
      const std::string name = ref.starts_with(kPrefix) ? ref.substr(kPrefix.size()) : ref;
      const Json& schemas = document_["components"]["schemas"];
      if (!schemas.contains(name)) {
        faults.push_back(where + ": reference " + ref + " names no schema");
        return;
      }
      Check(schemas[name], value, where, faults);
      return;
    }
    if (schema.contains("allOf")) {
      Check(Merged(schema["allOf"]), value, where, faults);
      return;
    }
    if (schema.contains("oneOf")) {
      int fitting = 0;
      for (const Json& choice : schema["oneOf"]) fitting += Faults(choice, value, where).empty() ? 1 : 0;
      if (fitting != 1) faults.push_back(where + ": fits " + std::to_string(fitting) + " of the oneOf choices: " + Shown(value));
      return;
    }
    if (schema.contains("type") && !HasType(value, schema["type"])) {
      faults.push_back(where + ": " + Shown(value) + " is not of type " + schema["type"].get<std::string>());
      return;
    }
    if (schema.contains("enum")) {
      bool listed = false;
      for (const Json& allowed : schema["enum"]) listed = listed || allowed == value;
      if (!listed) faults.push_back(where + ": " + Shown(value) + " is not one of " + Shown(schema["enum"]));
    }
    if (value.is_array() && schema.contains("items")) {
      for (size_t i = 0; i < value.size(); ++i) Check(schema["items"], value[i], where + "[" + std::to_string(i) + "]", faults);
    }
    if (value.is_object()) CheckObject(schema, value, where, faults);
  }

  // The object schemas of an allOf as one: their properties and required
  // keys together, so that each part's keys are known to the others.
  Json Merged(const Json& parts) const {
    Json merged{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}};
    for (const Json& part : parts) {
      const Json& resolved = part.contains("$ref") ? Resolve(part["$ref"]) : part;
      if (resolved.contains("properties")) merged["properties"].update(resolved["properties"]);
      if (resolved.contains("required")) {
        for (const Json& name : resolved["required"]) merged["required"].push_back(name);
      }
    }
    return merged;
  }

  const Json& Resolve(const std::string& ref) const {
    static const Json kNothing = Json::object();
    const std::string name = ref.starts_with(kPrefix) ? ref.substr(kPrefix.size()) : ref;
    const Json& schemas = document_["components"]["schemas"];
    return schemas.contains(name) ? schemas[name] : kNothing;
  }

  void CheckObject(const Json& schema, const Json& value, const std::string& where,
                   std::vector<std::string>& faults) const {
    if (schema.contains("required")) {
      for (const Json& name : schema["required"]) {
        if (!value.contains(name.get<std::string>())) faults.push_back(where + ": required key " + Shown(name) + " missing");
      }
    }
    const bool listed = schema.contains("properties");
    const Json* extra = schema.contains("additionalProperties") ? &schema["additionalProperties"] : nullptr;
    for (const auto& [key, member] : value.items()) {
      const std::string at = where + "." + key;
      if (listed && schema["properties"].contains(key)) {
        Check(schema["properties"][key], member, at, faults);
      } else if (extra != nullptr && extra->is_object()) {
        Check(*extra, member, at, faults);
      } else if (listed || (extra != nullptr && *extra == false)) {
        faults.push_back(at + ": key not in the schema");
      }
    }
  }

  const Json& document_;
};

}  // namespace corvatel::testing
