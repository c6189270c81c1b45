// StatReporter: the scoped timing probe of the transport parts. It measures
// one span per scope into a running average (a KAverageTime the caller
// owns, one per measured operation) and writes the average's text into one
// attribute of the object's statistics node when the scope ends.
#pragma once

#include <string>

#include <proptree/xmlnode.h>
#include <runtime/average.h>

class StatReporter {
 public:
  // With `start` the average's lap mark restarts now (otherwise the span
  // counts from its previous mark). An empty node or name measures without
  // writing.
  StatReporter(KAverageTime* average, XMLParse::XMLNodePtr node, const OLECHAR* name, bool start);
  // Adds the lap (KAverageTime::LapAdd(1)) and writes "Avg:%.03f (%.3f fps)
  // Min:%.03f Max:%.03f Jitter:%.03f (msec)" into the attribute.
  ~StatReporter();
  StatReporter(const StatReporter&) = delete;
  StatReporter& operator=(const StatReporter&) = delete;

  // Forgets the average (nothing is measured any more); with `remove` the
  // attribute is removed from the node.
  void Drop(bool remove);
  // Ends the interval now: the lap is added and, with `write`, the figures
  // are written (as the destructor does); then the average is forgotten, so
  // the destructor adds nothing more.
  void Stop(bool write);

 private:
  KAverageTime* average_;
  XMLParse::XMLNodePtr node_;
  std::u16string name_;
};

inline void StatReporterStop(StatReporter& reporter, bool write) { reporter.Stop(write); }
