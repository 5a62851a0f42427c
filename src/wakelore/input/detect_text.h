#pragma once
// Detection of text headers (markup, line formats, JSON, vendor logs and
// delimited text); internal to file type detection.
#include <string>
#include <string_view>

namespace wakelore {

// Type of a header that holds only text bytes.
std::string detectTextHeader(std::string_view header);

// Whether the text starts like an Expedition instrument log (its first line
// is a "Boat,Utc," or "!Boat,Utc," header or an extracted table header).
bool looksLikeExpeditionLog(std::string_view text);

}  // namespace wakelore
