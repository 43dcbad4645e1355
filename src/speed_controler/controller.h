// A line's rate controller: every connection of the line takes one token
// before each block it writes, so blocks per second times the block size is
// the wanted bit rate. All operations are safe from any thread; Take is
// called concurrently by all write loops of the line.
#pragma once

namespace speed_controler {

class Controller {
 public:
  virtual ~Controller() = default;
  // The controller's own loop; blocks until Stop. Returns at once for the
  // open-loop kind.
  virtual void Run() = 0;
  virtual void Stop() = 0;
  // Blocks until one block write is allowed.
  virtual void Take() = 0;
  // A new expected rate in bits per second; ignored by the open-loop kind.
  virtual void Update(double rate) = 0;
};

}  // namespace speed_controler
