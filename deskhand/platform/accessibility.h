#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "deskhand/platform/geometry.h"

namespace deskhand::platform {

// Accessibility error codes, as the platform reports them.
enum AXError : int32_t {
  kAXErrorSuccess = 0,
  kAXErrorFailure = -25200,
  kAXErrorIllegalArgument = -25201,
  kAXErrorInvalidUIElement = -25202,
  kAXErrorInvalidUIElementObserver = -25203,
  kAXErrorCannotComplete = -25204,
  kAXErrorAttributeUnsupported = -25205,
  kAXErrorActionUnsupported = -25206,
  kAXErrorNotificationUnsupported = -25207,
  kAXErrorNotImplemented = -25208,
  kAXErrorNotificationAlreadyRegistered = -25209,
  kAXErrorNotificationNotRegistered = -25210,
  kAXErrorAPIDisabled = -25211,
  kAXErrorNoValue = -25212,
  kAXErrorParameterizedAttributeUnsupported = -25213,
  kAXErrorNotEnoughPrecision = -25214,
};

// Backend-specific identity of one UI element.
class ElementHandle {
 public:
  virtual ~ElementHandle() = default;
  virtual bool sameAs(const ElementHandle& other) const = 0;
  virtual size_t hashValue() const = 0;
};

// An accessibility element: an opaque, shared handle with identity equality. A default
// constructed Element is the null element.
class Element {
 public:
  Element() = default;
  explicit Element(std::shared_ptr<const ElementHandle> handle) : handle_(std::move(handle)) {}

  explicit operator bool() const { return handle_ != nullptr; }
  const ElementHandle* handle() const { return handle_.get(); }

  friend bool operator==(const Element& a, const Element& b) {
    if (a.handle_ == b.handle_) return true;
    if (!a.handle_ || !b.handle_) return false;
    return a.handle_->sameAs(*b.handle_);
  }

 private:
  std::shared_ptr<const ElementHandle> handle_;
};

struct ElementHash {
  size_t operator()(const Element& e) const { return e ? e.handle()->hashValue() : 0; }
};

// The value of an attribute. Integers and reals are both numbers; bools are their own kind.
using AttributeValue = std::variant<std::string, int64_t, double, bool, Point, Size, TextRange,
                                    Element, std::vector<Element>, std::vector<std::string>>;

// An attribute read: error is kAXErrorSuccess exactly when value holds something.
struct AttributeResult {
  int32_t error = kAXErrorNoValue;
  AttributeValue value;
};

struct ActionNamesResult {
  int32_t error = kAXErrorFailure;
  std::vector<std::string> names;
};

struct SettableResult {
  int32_t error = kAXErrorFailure;
  bool settable = false;
};

struct HitTestResult {
  int32_t error = kAXErrorFailure;
  Element element;
};

struct PidResult {
  int32_t error = kAXErrorFailure;
  int32_t pid = 0;
};

// Called on the main thread for every notification an observer is registered for:
// the element the notification concerns and the notification's name.
using ObserverCallback = std::function<void(const Element& element, const std::string& notification)>;

class Observer {
 public:
  virtual ~Observer() = default;
  // Registers for one notification on one element.
  virtual int32_t addNotification(const Element& element, const std::string& notification) = 0;
  virtual int32_t removeNotification(const Element& element, const std::string& notification) = 0;
  // How many notifications were dropped so far because they could not be delivered in time
  // (an application sending more than the main loop can take); 0 for a facility that drops none.
  virtual uint64_t droppedNotifications() { return 0; }
};

struct ObserverResult {
  int32_t error = kAXErrorFailure;
  std::unique_ptr<Observer> observer;  // delivering stops when it is destroyed
};

// What the service's redaction rules (deskhand/accessibility/redaction.h) decide by: an
// element's role, subrole and label attributes, never its value. A missing attribute is "".
struct RedactionFacts {
  int32_t error = kAXErrorFailure;
  std::string role;
  std::string subrole;
  std::string title;
  std::string description;
  std::string help;
};

// The redaction rules, handed down by the composition root to the layers below the features
// that must apply them (the --log trace, the simulated desktop's log): true when a value set
// into the element, or a key typed while it has the focus, must not be written out.
using ProtectedElementRule = std::function<bool(const RedactionFacts& facts)>;

// What the elements a search looks for have in common, for a backend whose applications can
// list the elements under one that share it (see Accessibility::matchCandidates).
struct CandidateFilter {
  // Roles and subroles as a query names them: lower-cased, with the "ax" prefix ("axbutton").
  // Every element listed has one of the roles (none given: any role) and one of the subroles
  // (none given: any; "ax" stands for an element without a subrole).
  std::vector<std::string> roles;
  std::vector<std::string> subroles;
  bool focused = false;  // only elements that have the keyboard focus
  // An element with more descendants than this is answered with tooMany.
  size_t maxDescendants = 0;
};

struct CandidateList {
  enum class Status {
    notOffered,  // the backend or the application cannot list them: walk the tree instead
    listed,
    tooMany,     // more descendants than maxDescendants
    failed,      // the application did not answer, or the element is gone: error says which
  };
  Status status = Status::notOffered;
  int32_t error = kAXErrorSuccess;
  // The descendants of the element (not the element itself) that may pass the filter: a
  // superset of those that do, in the order a depth-first walk of the children meets them.
  std::vector<Element> elements;
  // Every descendant the application looked through, in the same order.
  std::vector<Element> descendants;
};

// The accessibility API. Every call is a synchronous request to the target process; all
// members are thread-safe and may run concurrently. Observer callbacks arrive on the main
// thread (the run loop the backend was given), in the order the changes happened.
// How far below the elements of a prefetch hint its caller reads on.
struct PrefetchReach {
  int64_t levels = 0;   // levels of descendants (0: none; 1: the elements' children; ...)
  size_t elements = 0;  // descendants in all, at most
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  virtual bool isProcessTrusted() = 0;
  virtual Element applicationElement(int32_t pid) = 0;
  virtual Element systemWideElement() = 0;
  virtual PidResult elementPid(const Element& element) = 0;

  virtual AttributeResult copyAttributeValue(const Element& element, const std::string& attribute) = 0;
  virtual SettableResult isAttributeSettable(const Element& element, const std::string& attribute) = 0;
  virtual int32_t setAttributeValue(const Element& element, const std::string& attribute,
                                    const AttributeValue& value) = 0;
  virtual ActionNamesResult copyActionNames(const Element& element) = 0;
  virtual int32_t performAction(const Element& element, const std::string& action) = 0;
  // The deepest element at a screen point (single-precision coordinates, as the platform takes).
  virtual HitTestResult elementAtPosition(const Element& systemWide, float x, float y) = 0;

  virtual ObserverResult createObserver(int32_t pid, ObserverCallback callback) = 0;

  // The backend's own name of an element, for traces (the --log file): stable for the
  // element's life, never one of its attribute values. "" for the null element.
  virtual std::string describeElement(const Element& element) = 0;

  // For traces (the --log file, the simulated desktop's log): what the redaction rules decide
  // by (RedactionFacts) about an element, or about the element that has the keyboard focus in
  // the application with this pid (0: wherever the keyboard focus is, as the system-wide
  // element's "AXFocusedUIElement"). Never reads a value. Not one of the service's reads: a
  // backend that logs or triggers on reads does neither for these. error: kAXErrorSuccess when
  // the role was read; kAXErrorNoValue from the focus query when nothing has the focus.
  virtual RedactionFacts redactionFacts(const Element& element) = 0;
  virtual RedactionFacts focusedRedactionFacts(int32_t pid) = 0;

  // A hint, not a read: the caller is about to read these attributes (and, with actionNames,
  // the action names) of each of these elements. A backend whose reads are round trips to
  // another process may start fetching them all at once and answer the following reads from
  // what it fetched. Each fetched answer serves one read, only for a short while, and a change
  // the service makes drops what was fetched ahead, so reads stay as fresh as without the
  // hint. A backend without such fetching does nothing. The value may be among them: a backend
  // fetches it ahead only for elements whose value no reader withholds (never a text field or a
  // password field), whatever the caller then reads. below: how far the caller goes on below
  // these elements, reading the same of the elements of their children lists, so that a
  // backend may fetch those as soon as the lists arrive.
  virtual void prefetchAttributes(std::span<const Element> elements, std::span<const std::string_view> attributes,
                                  bool actionNames, PrefetchReach below) = 0;

  // Where the application can search its own tree: the descendants of element that may pass
  // the filter, so that a search need not read every element. What is listed is a narrowing
  // only: the caller still tests each element itself and finds its place from the order of the
  // descendants and the children it reads. A backend that cannot list them answers notOffered.
  virtual CandidateList matchCandidates(const Element& element, const CandidateFilter& filter) {
    (void)element;
    (void)filter;
    return {};
  }
};

}  // namespace deskhand::platform
