// The model: the tree of directories and files the volume should hold, each
// file's size and the bytes known at each place, and the open file.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fat_model {

// A file's size, and the bytes known at each place: those a resize leaves
// over are not known.
struct file_bytes {
    uint64_t size = 0;
    std::map<uint64_t, std::vector<uint8_t>> known;  // by start; never overlapping

    void cut(uint64_t from, uint64_t to);
    void write(uint64_t at, const uint8_t* p, size_t n);
    void resize(uint64_t n);
    // The first place in [at, at + n) where `got` differs from what is
    // known; -1 when none.
    int64_t mismatch(uint64_t at, const uint8_t* got, size_t n) const;
};

struct node {
    std::string name;     // as the library lists it
    std::string display;  // as mtools shows it
    bool directory = false;
    file_bytes bytes;
    // The chain may run past what the size needs (a start state's), until a
    // resize cuts it.
    bool long_chain = false;
    std::vector<std::unique_ptr<node>> kids;
    node* parent = nullptr;

    node* child(const std::string& n) const;
    std::string path() const;
    bool contains(const node* other) const;
};

// The path as mtools shows it: "/" and each name's display form.
std::string display_path(const node* n);

class model {
public:
    model() { root.directory = true; }
    node root;
    node* open_file = nullptr;
    uint64_t position = 0;

    node* add(node* dir, const std::string& name, const std::string& display, bool directory);
    std::unique_ptr<node> take(node* n);
    node* at_path(const std::string& path);
    // n and everything below it, parents first.
    void all(node* n, std::vector<node*>& out);
};

uint64_t clusters_for(uint64_t size, uint32_t cluster_bytes);

}  // namespace fat_model
