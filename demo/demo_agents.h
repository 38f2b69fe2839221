// SPDX-License-Identifier: Apache-2.0
// The demonstration's values and agents, shared by the program and by tests
// that run the agents with the manual clock.
#pragma once

#include <cstdint>
#include <iostream>
#include <string>

#include "kelvora/kelvora.h"

namespace kelvora_demo {

using kelvora::Agent;
using kelvora::SpaceIterator;
using kelvora::Synchronize;

// Held by the reader around each line it prints.
inline Synchronize sync;

// The part that an A owns.
class B {
 public:
  explicit B(int owner) : id(owner) {}
  ~B() {}

 private:
  [[maybe_unused]] int id;  // the number of the A that created it
};

// A numbered value that prints a line when made by its default constructor
// and whenever any instance is destroyed. A copy keeps its source's number,
// prints nothing when made and owns a B of its own, so no B is released twice.
class A {
 public:
  A() : _id(++id), b(new B(_id)) { std::cout << _id << "created" << std::endl; }
  A(const A& other) : _id(other._id), b(other.b != nullptr ? new B(*other.b) : nullptr) {}
  A& operator=(const A& other) {
    if (this != &other) {
      B* copy = other.b != nullptr ? new B(*other.b) : nullptr;
      delete b;
      b = copy;
      _id = other._id;
    }
    return *this;
  }
  ~A() {
    delete b;
    b = nullptr;
    std::cout << _id << "destroyed" << std::endl;
  }

  // A new, default-constructed A on the heap, owned by the caller.
  A& clone() { return *new A(); }

 private:
  friend struct kelvora::Codec<A>;
  // A copy that crossed from another process: prints nothing when made.
  A(int number, bool owns_b) : _id(number), b(owns_b ? new B(number) : nullptr) {}

  static inline int id = 0;
  int _id;

 public:
  B* b;
};

}  // namespace kelvora_demo

// On a space shared with other processes (KELVORA_SPACE), an A crosses as its
// number and whether it owns a B.
template <>
struct kelvora::Codec<kelvora_demo::A> {
  static std::string type_name() { return "kelvora-demo.A"; }
  static std::string encode(const kelvora_demo::A& a) {
    return Codec<int32_t>::encode(a._id) + (a.b != nullptr ? '\1' : '\0');
  }
  static kelvora_demo::A decode(const std::string& bytes) {
    if (bytes.size() != 5) throw CodecError("kelvora-demo: an A needs 5 bytes");
    return kelvora_demo::A(Codec<int32_t>::decode(bytes.substr(0, 4)), bytes[4] != '\0');
  }
};

namespace kelvora_demo {

// The writer: a fresh A into block "a" at every whole second.
class MyAgent1 : public Agent {
 public:
  explicit MyAgent1(std::string args) : Agent(std::move(args)) {}

 protected:
  void init(std::string) override { timer_attach(1000, 1000, 1000); }
  void sense_select_act(int) override {
    A a;
    A& copy = a.clone();  // never released, by design
    try {
      space_write("a", copy, 1500, 1.0f);
    } catch (const kelvora::SpaceUnavailable&) {
      // A shared space's server is away; the backend has said so.
    }
  }
};

// The reader: subscribed to every block name, with matching sets.
class MyAgent2 : public Agent {
 public:
  explicit MyAgent2(std::string args) : Agent(std::move(args)) {}

 protected:
  void init(std::string) override { trigger_attach("*", TRIGGER_MATCHING); }
  void sense_select_act(int pid) override {
    delay(500);
    SpaceIterator<A> it;
    try {
      for (it = space_read_begin(pid); it != space_read_end(pid); it++) {
        sync.lock();
        std::cout << (it->value.b == nullptr ? "JE ZLE" : "JE DOBRE") << std::endl;
        sync.unlock();
      }
    } catch (const kelvora::SpaceUnavailable&) {
      // As for the writer.
    }
  }
};

}  // namespace kelvora_demo
