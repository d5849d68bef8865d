// Loads a TorchScript archive from memory, the way the plug-in's loader does (a read adapter over the bytes,
// no file path handed to libtorch), and prints the parameter count and the names at positions 0, 100 and
// N - 1 as libtorch's C++ API lists them. With expected values given it exits non-zero on any difference.
//
// usage: check_archive ARCHIVE [COUNT NAME0 NAME100 NAMELAST]
#include <caffe2/serialize/read_adapter_interface.h>
#include <torch/script.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

class BytesAdapter final : public caffe2::serialize::ReadAdapterInterface {
public:
    BytesAdapter(const char* data, uint64_t length) : data_(data), length_(length) {}
    size_t size() const override { return length_; }
    size_t read(uint64_t pos, void* buf, size_t n, const char*) const override {
        if (pos >= length_) return 0;
        const size_t count = static_cast<size_t>(std::min<uint64_t>(n, length_ - pos));
        std::memcpy(buf, data_ + pos, count);
        return count;
    }

private:
    const char* data_;
    uint64_t length_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 6) {
        std::cerr << "usage: check_archive ARCHIVE [COUNT NAME0 NAME100 NAMELAST]\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "cannot open " << argv[1] << "\n";
        return 2;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        auto adapter = std::make_shared<BytesAdapter>(bytes.data(), bytes.size());
        torch::jit::Module module = torch::jit::load(adapter, c10::Device(c10::kCPU));
        std::vector<std::string> names;
        for (const auto& p : module.named_parameters(true)) names.push_back(p.name);
        const size_t n = names.size();
        auto at = [&](size_t i) { return i < n ? names[i] : std::string("<none>"); };
        std::cout << "count " << n << "\n0 " << at(0) << "\n100 " << at(100) << "\nlast " << (n ? names[n - 1] : "<none>")
                  << "\n";
        if (argc == 6) {
            const bool ok = std::to_string(n) == argv[2] && at(0) == argv[3] && at(100) == argv[4] &&
                            n > 0 && names[n - 1] == argv[5];
            std::cout << (ok ? "structure ok" : "structure MISMATCH") << "\n";
            return ok ? 0 : 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "load failed: " << e.what() << "\n";
        return 1;
    }
}
