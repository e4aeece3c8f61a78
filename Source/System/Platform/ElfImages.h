#pragma once
// The loaded program images (ELF) and their symbols, readable while every other thread is
// stopped (what the loader's image list and the images' symbol tables give on other
// systems).
//
// PrepareImages, called once at set-up, maps the running executable's file read-only and
// finds its .symtab and .strtab (the full symbol table, with the program's own static
// functions). After that, nothing here allocates or takes the loader's lock: the image
// list is read from the loader's debugger interface (_r_debug), image headers and notes
// through checked memory reads, and the symbols of shared libraries from their dynamic
// symbol tables in memory.
#include <cstddef>
#include <cstdint>

namespace Vantrell::Platform {

struct ImageInfo {
    uintptr_t headerAddress; // where the image's ELF header is mapped
    uintptr_t bias;          // load bias added to the image's virtual addresses
    uint32_t textSize;       // size of the image's executable segments
    char path[256];
    uint8_t buildId[16];     // the first 16 bytes of the GNU build id, zeros when none
};

// Maps the executable's symbol table. False when it cannot (symbols of the executable
// then come from its dynamic table only).
bool PrepareImages();

// Calls visit for each loaded image in the loader's order; stops when it returns false.
// Returns the number of images visited.
int EnumerateImages(bool (*visit)(const ImageInfo& image, void* context), void* context);

// True when the address lies in the running executable's mapped segments.
bool InExecutable(uintptr_t address);

// The function symbol that holds the address: its (mangled) name into out and the offset
// from its start. False when no loaded image has a symbol there.
bool FindSymbol(uintptr_t address, char* out, size_t outSize, uintptr_t* offset);

} // namespace Vantrell::Platform
