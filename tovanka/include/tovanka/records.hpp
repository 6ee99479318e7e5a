// The records of the shared field picture and their JSON text form.
//
// The same JSON form is used wherever a record leaves memory: as a value of the shared document,
// in the replies of the interface's commands, and for UAV telemetry on the mesh.
//
// Written form: one compact object, keys in declaration order, no white space, every field present.
// Floats are written as the shortest text that reads back as the same value at the field's own
// width (a 32-bit 0.1 is "0.1"); NaN and infinities are written as null, so such a record cannot be
// read back. An absent `assigned_uav_id` is written as null.
//
// Read form: the object form (keys in any order, unknown keys skipped, case-sensitive names) or an
// array of the values in declaration order. Every field is required except `Target::assigned_uav_id`
// (a missing key, a null or a 16-element array mean "none"). 32-bit fields take the nearest 32-bit
// value of any JSON number; magnitudes beyond the 32-bit range become infinity. Errors name the
// problem ("missing field `lat`", "duplicate field `id`", "invalid length 2, expected struct NodeEntry
// with 3 elements", "trailing characters", ...); readers of text add the place where it was found
// (" at line 1 column 17", the column counted in bytes). Nothing checks ranges or plausibility.
//
// All functions are pure and safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovanka/result.hpp"

namespace tovanka {

enum class TargetStatus {
    TRACKING,
    LOST,
    INTERCEPTED,
};

// Uncertainty of a track.
struct KalmanState {
    std::vector<double> cov_matrix;  // any length; the interface writes a 2 x 2 matrix row by row
    float delta_speed = 0;           // km/h
    float delta_heading = 0;         // degrees
    float delta_pos = 0;             // metres
    float delta_alt = 0;             // metres

    friend bool operator==(const KalmanState&, const KalmanState&) = default;
};

// One tracked aerial object. Its `id` is also its key in the document's "targets" map.
struct Target {
    std::string id;
    std::string name;
    std::string target_type;
    TargetStatus status = TargetStatus::TRACKING;
    double lat = 0;  // degrees
    double lon = 0;  // degrees
    float altitude = 0;  // metres
    float speed = 0;     // km/h
    float heading = 0;   // degrees from north, clockwise
    std::string last_seen_time;  // ISO-8601, not interpreted
    KalmanState kalman;
    double start_lat = 0;
    double start_lon = 0;
    float start_altitude = 0;
    std::string start_time;
    std::string author_id;
    std::optional<std::string> assigned_uav_id;  // `hw_id` of the UAV sent to intercept

    friend bool operator==(const Target&, const Target&) = default;
};

// One command-post node of the registry, keyed by node id in the document's "nodes" map.
// The JSON key of `operator_` is "operator" (a reserved word in C++).
struct NodeEntry {
    std::string name;
    std::string operator_;
    std::int64_t ts = 0;  // milliseconds since the Unix epoch; 0 = the node went offline

    friend bool operator==(const NodeEntry&, const NodeEntry&) = default;
};

// One UAV position report, as UAV equipment publishes it on the mesh.
struct Telemetry {
    std::string hw_id;
    std::string display_id;
    std::string ip;
    double lat = 0;
    double lon = 0;
    float alt = 0;
    float speed = 0;
    float heading = 0;
    std::int64_t ts = 0;

    friend bool operator==(const Telemetry&, const Telemetry&) = default;
};

// Writers. They cannot fail. Texts are expected to be UTF-8; a byte sequence that is not valid
// UTF-8 is written as U+FFFD so that the output is always readable JSON.
std::string serialize_target(const Target& target);
std::string serialize_kalman_state(const KalmanState& kalman);
std::string serialize_target_status(TargetStatus status);  // "\"TRACKING\"" etc., with the quotes
std::string serialize_node_entry(const NodeEntry& entry);
std::string serialize_telemetry(const Telemetry& telemetry);

// Readers of text. The input must hold exactly one JSON value followed by nothing but space, tab,
// line feed or carriage return. On failure no partial record is returned.
Result<Target> parse_target(std::string_view text);
Result<NodeEntry> parse_node_entry(std::string_view text);
// A telemetry payload as it arrives from the mesh: bytes that must be UTF-8 JSON.
Result<Telemetry> parse_telemetry(std::span<const std::uint8_t> bytes);
Result<Telemetry> parse_telemetry(std::string_view text);

// Any JSON text as a generic value (objects ordered by key). Nesting deeper than 128 arrays and
// objects is refused, so that no later walk over the value can exhaust the stack.
Result<nlohmann::json> parse_json_value(std::string_view text);

// A `Target` from an already parsed value, by the same rules as `parse_target` (errors carry no
// position). A 32-bit field takes the nearest 32-bit value of the 64-bit number held in the value.
Result<Target> deserialize_target(const nlohmann::json& value);

// Pieces of the written form, for writers of replies that embed records: a JSON string (same
// escaping as the records), and a number at 64-bit or 32-bit width (shortest round-trip text,
// null when not finite). Each appends to `out`.
void append_json_string(std::string& out, std::string_view text);
void append_json_number(std::string& out, double value);
void append_json_number(std::string& out, float value);

}  // namespace tovanka
