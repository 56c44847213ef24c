// Files split over the volumes of a RAR or ACE set: the pieces, met one
// volume after the other, are joined into one file record. A file is
// finished at its last piece, so it is known with the packed sizes of all
// its pieces and the CRC of the whole file (which only the last piece's
// header holds).
//
// A piece continued from a volume before the first one read stands for a
// file whose beginning is missing (ContinuedFromBefore); a file whose next
// piece is not at the start of the next volume, or whose set ends before its
// last piece, is finished incomplete. Header-only: the decoder libraries
// use it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::ext {

template <class E>
struct SetFile {
    E First;                      // header of the first piece (name, times, ...)
    E Last;                       // header of the last piece read (CRC)
    std::uint64_t PackSum = 0;    // packed sizes of the pieces read
    int FirstVolume = 0;
    int LastVolume = 0;
    int Pieces = 0;
    bool Complete = true;               // its last piece was read
    bool ContinuedFromBefore = false;   // its first piece was not read
};

template <class E>
class PieceMerger {
public:
    // One file header of volume `volume`; `first` when it is the volume's
    // first file header. Files finished by it go to out.
    void Add(const E& e, const std::string& name, bool splitBefore, bool splitAfter, std::uint64_t packSize,
             int volume, bool first, std::vector<SetFile<E>>& out) {
        if (pending_) {
            if (splitBefore && first && volume == cur_.LastVolume + 1 && name == name_) {
                cur_.Last = e;
                cur_.PackSum += packSize;
                cur_.LastVolume = volume;
                ++cur_.Pieces;
                if (!splitAfter) {
                    pending_ = false;
                    out.push_back(std::move(cur_));
                }
                return;
            }
            cur_.Complete = false;
            pending_ = false;
            out.push_back(std::move(cur_));
        }
        SetFile<E> f;
        f.First = e;
        f.Last = e;
        f.PackSum = packSize;
        f.FirstVolume = f.LastVolume = volume;
        f.Pieces = 1;
        f.ContinuedFromBefore = splitBefore;
        if (splitAfter) {
            cur_ = std::move(f);
            name_ = name;
            pending_ = true;
            return;
        }
        out.push_back(std::move(f));
    }

    // The set ends: a file still waiting for pieces is finished incomplete.
    void Finish(std::vector<SetFile<E>>& out) {
        if (!pending_) return;
        cur_.Complete = false;
        pending_ = false;
        out.push_back(std::move(cur_));
    }

    bool Pending() const { return pending_; }
    const SetFile<E>& Current() const { return cur_; }

private:
    bool pending_ = false;
    SetFile<E> cur_;
    std::string name_;
};

}  // namespace kv::ext
