#pragma once
// Detection of text headers (markup, line formats, JSON, vendor logs and
// delimited text); internal to file type detection, except for the Deckman
// polar header test that the polar reader shares.
#include <string>
#include <string_view>

namespace wakelore {

// Type of a header that holds only text bytes.
std::string detectTextHeader(std::string_view header);

// Whether the text starts like an Expedition instrument log (its first line
// is a "Boat,Utc," or "!Boat,Utc," header or an extracted table header).
bool looksLikeExpeditionLog(std::string_view text);

// Whether a line is a Deckman polar header such as "TWS v1 a1 v2 a2": it
// names a1 and v1 and one more pair (2, 3 or 4).
bool isDeckmanPolarHeader(std::string_view line);

}  // namespace wakelore
