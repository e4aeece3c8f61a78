// The torrent layer's test support (torrents, trees, peer programs), shared rather than copied.
#include "Shared/BitTorrent/tests/TorrentTestSupport.cpp"
