// Frame checksums of the output stage: a media object whose frames carry
// a pair of CRC-32 values (the named value "__crc32a_": video in the low
// half, audio in the high half) checks that a run repeats an earlier one.
// Every output frame is looked up by its start time in a list of records
// kept per audio/video format in a file; new start times are added, known
// ones compared, and the counts go to the object's "cs" node.
//
//   FrameCS      one record: the frame's K_TIME, the checksums, a value
//   KCSDeque     the list: records by start time, and which checksums it holds
//   KCSAnalyzer  one per object: the path ("cs.path"), the list of the
//                current format and the per-frame check
//
// The list file: no header, 64-byte little-endian records in ascending
// start time (start, end, the six fields of the timecode, the frame flags,
// 4 bytes of padding, the checksums, the value). Its name is the path, ":"
// and the format text (video then audio, " " as "_", ":" as "|", only
// letters, digits and "()@.,_|x+-" kept), one file per format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory_resource>
#include <string>
#include <vector>

#include <atlbase.h>

#include <proptree/xmlnode.h>
#include <runtime/autoobj.h>
#include <runtime/holders.h>
#include <typelib/types.h>

// The frame's named value that carries its checksums.
inline constexpr OLECHAR kFrameChecksumName[] = u"__crc32a_";
// One record of the list file.
inline constexpr size_t kCSRecordSize = 64;
// The longest "cs.path" the check accepts.
inline constexpr size_t kCSPathLimit = 1024;

class FrameCS : public AutoObjBase<FrameCS, IUnknown> {
 public:
  ~FrameCS() override = default;

  K_TIME time{};
  uint64_t checksum = 0;  // bits 0..31 video, 32..63 audio
  int64_t extra = 0;
};

// A record with one reference for the caller (a null time is zero-filled).
// E_POINTER without `out`.
HRESULT FrameCSCreate(const K_TIME* time, uint64_t checksum, int64_t extra, FrameCS** out);
// The video half of the record's checksums (the one "cs_video_fail"
// compares); null for no record.
uint32_t* FrameCSVideoFieldGet(FrameCS* record);

class KCSDeque : public AutoObjBase<KCSDeque, IUnknown> {
 public:
  KCSDeque();
  ~KCSDeque() override;

  // Enters the record by its start time. 0: that start time is held with
  // the same checksums (nothing changes); -1: it is held with others
  // (`existing` receives a copy of the stored record, which stays); else
  // bit 0 (added), bit 1 (entered under its checksums) and bit 2 (the
  // checksums were new to the list), and `existing` receives the record.
  // `existing` may be null; `limit` is not used (no caller sets one).
  int CS_Add(FrameCS* record, int limit, FrameCS** existing);
  // Reads the list file (a regular file, never through a link): -1 when it
  // cannot be opened (the list stays as it is); else the list is emptied,
  // every whole record is entered (a later record of a start time already
  // read is ignored; bytes short of a whole record at the end are dropped
  // and traced) and the result is the number of records held.
  int Load(const OLECHAR* fileName);
  // The same over bytes in memory (the reader of Load).
  int LoadBytes(const void* data, size_t size);
  // Writes every record in ascending start time: into a temporary file
  // beside the target that is renamed over it, by the rule of files named by
  // properties (proptree/safefile.h). The number of records, -1 when the
  // file cannot be written (traced; the old file stays whole).
  int Save(const OLECHAR* fileName);
  // The file's bytes of the list.
  std::string SaveBytes();
  void Clear();
  int Count();

 private:
  struct Entry {
    K_TIME time;
    uint64_t checksum;
    int64_t extra;
  };
  // Enters the record by its start time; with `later` its checksums, when
  // it was added, are put there for ChecksumsEnterAll instead of into the
  // set (the result then has no bit 2).
  int AddLocked(const Entry& entry, const Entry** stored, std::pmr::vector<uint64_t>* later = nullptr);
  void ChecksumsEnterAll(const std::pmr::vector<uint64_t>& checksums);
  // Where a write of the records in start-time order stands.
  struct WriteCursor {
    size_t next;  // in the sorted array
    std::pmr::map<LONGLONG, Entry>::const_iterator late;
  };
  // The next whole records into `out` (at most `room` bytes); the bytes
  // filled, 0 at the end.
  size_t RecordsWriteLocked(WriteCursor& at, uint8_t* out, size_t room) const;
  void RecordsAddLocked(const uint8_t* records, size_t count, std::pmr::vector<uint64_t>& later);
  void ClearLocked();

  // The memory of the arrays: blocks of 512 KiB and more in huge pages
  // where the system offers them (an hour's list is several MiB, filled at
  // once by a load; page by page that was a quarter of the load's time).
  static std::pmr::memory_resource* LargeBlocks();

  SRWLOCK lock_;
  // The records by start time: frames and files come in ascending start
  // time, so the records are a sorted array that new start times are
  // appended to; a start time below the last one held goes into the map of
  // late records (its nodes from a pool). Both together are the index.
  std::pmr::vector<Entry> inOrder_{LargeBlocks()};
  std::pmr::unsynchronized_pool_resource pool_;
  std::pmr::map<LONGLONG, Entry> late_{&pool_};
  size_t CountLocked() const { return inOrder_.size() + late_.size(); }
  // The checksum pairs held (the list asks only whether a pair is held,
  // never which times hold it, and records are never taken out one by
  // one): open addressing over a power-of-two table, 0 marking a free slot
  // and the pair 0 kept apart.
  bool ChecksumEnter(uint64_t checksum);  // true when the pair was new
  void ChecksumTableSize(size_t pairs);
  std::pmr::vector<uint64_t> checksums_{LargeBlocks()};
  size_t checksumsHeld_ = 0;
  bool zeroHeld_ = false;
};

class KCSAnalyzer : public AutoObjBase<KCSAnalyzer, IUnknown> {
 public:
  KCSAnalyzer() = default;
  ~KCSAnalyzer() override;  // saves the list

  // A path other than the stored one saves the list first, then is kept.
  void PathSet(const OLECHAR* path);
  const CComBSTR& PathGet() const { return path_; }
  // The check of one frame: 0 after a check, -2 when the frame carries no
  // checksum, -1 without a frame, node or path, or when an object cannot be
  // made. `reset` below 0 ignores what the file held when a list is made.
  int Analyze(IUnknown* frame, int64_t extra, int reset, XMLParse::CoXMLNode* node);
  // Writes the list (when there is one and a path) to its format's file,
  // then drops it and forgets the format.
  void Save();
  // path + ":" + the format text.
  CComBSTR FilePathGet(const K_AV_PROPS& format) const;

 private:
  CAutoObj<KCSDeque> list_;
  K_AV_PROPS format_{};
  CComBSTR path_;
};

HRESULT KCSDequeCreate(KCSDeque** out);
HRESULT KCSAnalyzerCreate(KCSAnalyzer** out);

// The file-name part of a format: the video text followed by the audio
// text, " " as "_", ":" as "|", and only letters, digits and "()@.,_|x+-"
// kept (nothing a format can hold adds a folder).
std::u16string CSFormatText(const K_AV_PROPS& format);

// The safe form of "cs.path": S_OK for a local absolute path (no URL, no
// "." or ".." segment, at most kCSPathLimit characters) in an existing
// folder; else the refusal.
HRESULT CSPathCheck(const OLECHAR* path);

// The checksum step of the output stage, under the stage's lock. Reads
// "cs.path" and "cs.reset" of `config`: an absolute path that passes
// CSPathCheck makes the analyser when there is none and checks the frame
// into the root's "cs" node; anything else releases the analyser (which
// saves its list). A refused absolute path is traced once per value
// (`refused` remembers it).
void OutputChecksumCheck(CAutoObj<KCSAnalyzer>& analyzer, CComBSTR& refused, IUnknown* frame,
                         XMLParse::CoXMLNode* config, XMLParse::CoXMLNode* root);
