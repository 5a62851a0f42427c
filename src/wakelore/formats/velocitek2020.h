#pragma once
// Velocitek binary logs ("velocitek2020"): a stream of length-prefixed
// Protocol Buffers records (formats/vtk_protocol.proto) holding track points
// with an orientation quaternion, start-timer events and line-ping buttons.
// Also home of the quaternion-to-angles conversion the Vakaros reader shares.
#include <vector>

#include "wakelore/core/logtable.h"
#include "wakelore/core/options.h"
#include "wakelore/input/handles.h"

namespace vtk {
class Record;
}

namespace wakelore {

class ParseContext;

// Roll, pitch and yaw in radians of the rotation a quaternion (w, x, y, z)
// describes, static x-y-z order (yaw about z after pitch about y after roll
// about x). The quaternion need not be of unit length; one of (near) zero
// length gives three zeros, and in gimbal lock (pitch at +-90 degrees) the yaw
// is 0 and the roll takes the whole turn about the vertical.
struct EulerAngles {
  double roll = 0;
  double pitch = 0;
  double yaw = 0;
};
EulerAngles euler_from_quaternion(double w, double x, double y, double z);

namespace velocitek2020 {

// The records of a stream in file order, up to the first frame of length 0,
// cut short or not decodable (a damaged tail ends the stream silently).
std::vector<vtk::Record> read_vtk(InputStream& in);

// Reads all files of a run into one table (Lat, Lon, SOG, COG, Heading_Mag,
// Heel, Trim), their rows merged by time. Timer and button events become
// countdown and ping events of the context (and a "Gun" race-info event),
// stamped with the time of the file's latest track point before them; events
// before a file's first track point are dropped. Fails, naming the files, when
// none holds a track point.
std::vector<LogTable> readFiles(const std::vector<FileHandlePtr>& handles, ParseContext* context = nullptr,
                                const ParseOptions& options = {});

}  // namespace velocitek2020

}  // namespace wakelore
