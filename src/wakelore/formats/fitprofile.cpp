/*
 * Holds constant tables that give FIT message and field numbers their names, scales, offsets,
 * units and component layouts, and looks them up by binary search. A caller first gets a message
 * entry from findMessage, then passes it, or null, to findField, which tries that message's fields
 * and falls back to those common to all messages. Results point into tables that last as long as
 * the program, or are null for an unlisted number. Other code finds fields by the names and units
 * given here, so changing such a text changes what is recognised.
 */
#include "wakelore/formats/fitprofile.h"

#include <algorithm>

namespace wakelore::fit {

namespace {

constexpr auto DT = FieldKind::DateTime;

// Each entry gives the target field number, the bits taken, scale and offset, and optionally
// whether the value accumulates. Here 16 bits of altitude also supply field 78, enhanced_altitude.
constexpr ComponentProfile kAltitudeParts[] = {{78, 16, 5, 500}};
constexpr ComponentProfile kSpeedParts[] = {{73, 16, 1000, 0}};
// The entries follow the bit order, lowest first: 12 bits of speed for field 6, then 12 bits of
// distance for field 5. Distance counts in sixteenths of a metre and wraps every 4096 / 16 = 256
// m, hence the accumulation.
constexpr ComponentProfile kSpeedDistanceParts[] = {{6, 12, 100, 0}, {5, 12, 16, 0, true}};
// Eight bits wrap every 256 cycles: a reading of 4 after a total of 250 makes total_cycles 260.
constexpr ComponentProfile kCyclesParts[] = {{19, 8, 1, 0, true}};
constexpr ComponentProfile kPowerParts[] = {{29, 16, 1, 0, true}};

// The columns are number, name, scale, offset, units, kind and components; trailing ones may be
// left out. The decoder divides by the scale and then subtracts the offset.
constexpr FieldProfile kFileId[] = {
    {0, "type"},          {1, "manufacturer"}, {2, "product"}, {3, "serial_number"},
    {4, "time_created", 1, 0, "", DT}, {5, "number"}, {8, "product_name"},
};

// Positions keep their raw unit here, and the record reader converts to degrees any field whose
// units read "semicircles". Numbers not listed come out as unknown_<n>, and the reader's column
// mapping relies on that for field 90.
constexpr FieldProfile kRecord[] = {
    {0, "position_lat", 1, 0, "semicircles"},
    {1, "position_long", 1, 0, "semicircles"},
    {2, "altitude", 5, 500, "m", FieldKind::Plain, kAltitudeParts},
    {3, "heart_rate", 1, 0, "bpm"},
    {4, "cadence", 1, 0, "rpm"},
    {5, "distance", 100, 0, "m"},
    {6, "speed", 1000, 0, "m/s", FieldKind::Plain, kSpeedParts},
    {7, "power", 1, 0, "watts"},
    {8, "compressed_speed_distance", 1, 0, "", FieldKind::Plain, kSpeedDistanceParts},
    {9, "grade", 100, 0, "%"},
    {10, "resistance"},
    {11, "time_from_course", 1000, 0, "s"},
    {12, "cycle_length", 100, 0, "m"},
    {13, "temperature", 1, 0, "C"},
    {17, "speed_1s", 16, 0, "m/s"},
    {18, "cycles", 1, 0, "cycles", FieldKind::Plain, kCyclesParts},
    {19, "total_cycles", 1, 0, "cycles"},
    {28, "compressed_accumulated_power", 1, 0, "watts", FieldKind::Plain, kPowerParts},
    {29, "accumulated_power", 1, 0, "watts"},
    {30, "left_right_balance"},
    {31, "gps_accuracy", 1, 0, "m"},
    {32, "vertical_speed", 1000, 0, "m/s"},
    {33, "calories", 1, 0, "kcal"},
    {39, "vertical_oscillation", 10, 0, "mm"},
    {40, "stance_time_percent", 100, 0, "percent"},
    {41, "stance_time", 10, 0, "ms"},
    {42, "activity_type"},
    {43, "left_torque_effectiveness", 2, 0, "percent"},
    {44, "right_torque_effectiveness", 2, 0, "percent"},
    {45, "left_pedal_smoothness", 2, 0, "percent"},
    {46, "right_pedal_smoothness", 2, 0, "percent"},
    {47, "combined_pedal_smoothness", 2, 0, "percent"},
    {48, "time128", 128, 0, "s"},
    {49, "stroke_type"},
    {50, "zone"},
    {51, "ball_speed", 100, 0, "m/s"},
    {52, "cadence256", 256, 0, "rpm"},
    {53, "fractional_cadence", 128, 0, "rpm"},
    {62, "device_index"},
    {73, "enhanced_speed", 1000, 0, "m/s"},
    {78, "enhanced_altitude", 5, 500, "m"},
    {81, "battery_soc", 2, 0, "percent"},
    {82, "motor_power", 1, 0, "watts"},
    {83, "vertical_ratio", 100, 0, "percent"},
    {84, "stance_time_balance", 100, 0, "percent"},
    {85, "step_length", 10, 0, "mm"},
};

constexpr FieldProfile kEvent[] = {
    {0, "event"}, {1, "event_type"}, {2, "data16"}, {3, "data"}, {4, "event_group"},
};

// A raw battery_voltage of 960 gives 960 / 256 = 3.75 V.
constexpr FieldProfile kDeviceInfo[] = {
    {0, "device_index"},     {1, "device_type"},   {2, "manufacturer"}, {3, "serial_number"},
    {4, "product"},          {5, "software_version", 100}, {6, "hardware_version"},
    {7, "cum_operating_time", 1, 0, "s"}, {10, "battery_voltage", 256, 0, "V"}, {11, "battery_status"},
};

// local_timestamp has to be a DateTime: the record reader dates a file by it only when it arrives
// as an instant.
constexpr FieldProfile kActivity[] = {
    {0, "total_timer_time", 1000, 0, "s"}, {1, "num_sessions"}, {2, "type"}, {3, "event"},
    {4, "event_type"}, {5, "local_timestamp", 1, 0, "", DT}, {6, "event_group"},
};

// system_timestamp is a DateTime too, but a small power-on count still arrives as a plain number,
// which is the form the reader's correlation needs. The milliseconds are left unscaled and the
// reader divides them by 1000.
constexpr FieldProfile kTimestampCorrelation[] = {
    {0, "fractional_timestamp", 32768, 0, "s"},
    {1, "system_timestamp", 1, 0, "s", DT},
    {2, "fractional_system_timestamp", 32768, 0, "s"},
    {3, "local_timestamp", 1, 0, "s", DT},
    {4, "timestamp_ms", 1, 0, "ms"},
    {5, "system_timestamp_ms", 1, 0, "ms"},
};

// The decoder looks these names up as text to learn developer fields, so renaming one such as
// field_name or fit_base_type_id would stop that.
constexpr FieldProfile kFieldDescription[] = {
    {0, "developer_data_index"}, {1, "field_definition_number"}, {2, "fit_base_type_id"},
    {3, "field_name"},           {4, "array"},                   {5, "components"},
    {6, "scale"},                {7, "offset"},                  {8, "units"},
    {9, "bits"},                 {10, "accumulate"},             {13, "fit_base_unit_id"},
    {14, "native_mesg_num"},     {15, "native_field_num"},
};

// developer_data_index is number 3 here but number 0 in a field_description.
constexpr FieldProfile kDeveloperDataId[] = {
    {0, "developer_id"}, {1, "application_id"}, {2, "manufacturer_id"}, {3, "developer_data_index"},
    {4, "application_version"},
};

// Messages without a field table still report their name.
constexpr MessageProfile kMessages[] = {
    {0, "file_id", kFileId},
    {1, "capabilities", {}},
    {2, "device_settings", {}},
    {3, "user_profile", {}},
    {4, "hrm_profile", {}},
    {5, "sdm_profile", {}},
    {6, "bike_profile", {}},
    {7, "zones_target", {}},
    {8, "hr_zone", {}},
    {9, "power_zone", {}},
    {10, "met_zone", {}},
    {12, "sport", {}},
    {15, "goal", {}},
    {18, "session", {}},
    {19, "lap", {}},
    {20, "record", kRecord},
    {21, "event", kEvent},
    {23, "device_info", kDeviceInfo},
    {26, "workout", {}},
    {27, "workout_step", {}},
    {28, "schedule", {}},
    {30, "weight_scale", {}},
    {31, "course", {}},
    {32, "course_point", {}},
    {33, "totals", {}},
    {34, "activity", kActivity},
    {35, "software", {}},
    {37, "file_capabilities", {}},
    {38, "mesg_capabilities", {}},
    {39, "field_capabilities", {}},
    {49, "file_creator", {}},
    {51, "blood_pressure", {}},
    {53, "speed_zone", {}},
    {55, "monitoring", {}},
    {72, "training_file", {}},
    {78, "hrv", {}},
    {101, "length", {}},
    {103, "monitoring_info", {}},
    {105, "pad", {}},
    {106, "slave_device", {}},
    {127, "connectivity", {}},
    {128, "weather_conditions", {}},
    {129, "weather_alert", {}},
    {131, "cadence_zone", {}},
    {132, "hr", {}},
    {142, "segment_lap", {}},
    {145, "memo_glob", {}},
    {148, "segment_id", {}},
    {149, "segment_leaderboard_entry", {}},
    {150, "segment_point", {}},
    {151, "segment_file", {}},
    {158, "workout_session", {}},
    {159, "watchface_settings", {}},
    {160, "gps_metadata", {}},
    {161, "camera_event", {}},
    {162, "timestamp_correlation", kTimestampCorrelation},
    {164, "gyroscope_data", {}},
    {165, "accelerometer_data", {}},
    {167, "three_d_sensor_calibration", {}},
    {169, "video_frame", {}},
    {174, "obdii_data", {}},
    {177, "nmea_sentence", {}},
    {178, "aviation_attitude", {}},
    {184, "video", {}},
    {185, "video_title", {}},
    {186, "video_description", {}},
    {187, "video_clip", {}},
    {206, "field_description", kFieldDescription},
    {207, "developer_data_id", kDeveloperDataId},
    {208, "magnetometer_data", {}},
    {209, "barometer_data", {}},
    {210, "one_d_sensor_calibration", {}},
};

// Searched after a message's own table, so an own field with one of these numbers would win. The
// entries must ascend here as well, because findIn searches them in the same way.
constexpr FieldProfile kCommonFields[] = {
    {250, "part_index"},
    {253, "timestamp", 1, 0, "s", DT},
    {254, "message_index"},
};

constexpr bool sortedByNumber() {
  // Neighbours must strictly ascend, so a number listed twice fails as well as one out of place.
  // Starting at 1 lets empty field tables pass.
  for (std::size_t i = 1; i < std::size(kMessages); ++i)
    if (kMessages[i - 1].num >= kMessages[i].num) return false;
  for (const auto& m : kMessages)
    for (std::size_t i = 1; i < m.fields.size(); ++i)
      if (m.fields[i - 1].num >= m.fields[i].num) return false;
  return true;
}
// Turns a misplaced entry into a build error; at run time the search could simply miss it.
static_assert(sortedByNumber(), "the FIT profile tables are looked up by binary search");

const FieldProfile* findIn(std::span<const FieldProfile> fields, std::uint8_t num) {
  // Finds the first entry not below `num`, which need not be equal. In the record table, 14 lands
  // on 17, so the comparison below is what turns a gap into null.
  auto it = std::lower_bound(fields.begin(), fields.end(), num,
                             [](const FieldProfile& f, std::uint8_t n) { return f.num < n; });
  return it != fields.end() && it->num == num ? &*it : nullptr;
}

}  // namespace

const MessageProfile* findMessage(std::uint16_t num) {
  // The same search over messages: 11 lands on 12 and gives null.
  auto it = std::lower_bound(std::begin(kMessages), std::end(kMessages), num,
                             [](const MessageProfile& m, std::uint16_t n) { return m.num < n; });
  return it != std::end(kMessages) && it->num == num ? &*it : nullptr;
}

const FieldProfile* findField(const MessageProfile* message, std::uint8_t num) {
  // An unknown message has no table of its own but still gets the common fields, so its time stamp
  // is recognised.
  if (message)
    if (const FieldProfile* f = findIn(message->fields, num)) return f;
  return findIn(kCommonFields, num);
}

}  // namespace wakelore::fit
