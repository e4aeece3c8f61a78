#pragma once
// Interfaces of the download engine that tasks and downloaders implement.
#include "Agent/Download/StatusInfo.h"

namespace json {
class Object;
}

namespace Agent {

// A task that reports its download state in GET "/download".
class IDownloadInfoProvider {
public:
    virtual ~IDownloadInfoProvider() = default;
    // Writes the task's download information into the object.
    virtual void GetDownloadInfo(json::Object& info) = 0;
};

// One download of a torrent through the engine.
class IDownloader {
public:
    virtual ~IDownloader() = default;
    // Marks the downloader stopped and takes its torrent out of the engine; the files stay.
    virtual void Stop() = 0;
    // The record that receives the downloader's progress (the holder takes a reference and
    // drops the one it held).
    virtual void SetStatusInfo(StatusInfo* status) = 0;
    // Whether every piece was present when the torrent was added.
    virtual bool IsSeedOnly() const = 0;
};

} // namespace Agent
