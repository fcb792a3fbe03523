/*
 * Turns typed EC2 requests into signed form posts and the XML answers back into structs. Each
 * public operation builds its parameter list, passes it to Call for signing, sending and retrying,
 * and decodes the body that comes back. Call hands over bodies of status 200 only, so the decoders
 * see no service errors; those become error texts within Call. Every failure is prefixed with the
 * operation's name, by Call for the request and by the operation for the decoding.
 */
#include "collection/internal/aws/ec2api/ec2_client.h"

#include <random>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "collection/internal/aws/awsconfig/query.h"
#include "collection/internal/aws/sigv4/sigv4.h"
#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"

namespace kes::aws::ec2api {
namespace {

constexpr int kMaxAttempts = 3;
// 16777216 bytes, set as the body limit of each request.
constexpr int64_t kMaxAnswerSize = int64_t{16} << 20;

// The Query protocol numbers list members from 1: the second value of the first filter is sent as
// "Filter.1.Value.2".
void AddFilters(Params& p, const std::vector<Filter>& filters) {
  for (size_t i = 0; i < filters.size(); ++i) {
    const std::string prefix = fmt::format("Filter.{}.", i + 1);
    p.emplace_back(prefix + "Name", filters[i].Name);
    for (size_t j = 0; j < filters[i].Values.size(); ++j) {
      p.emplace_back(fmt::format("{}Value.{}", prefix, j + 1), filters[i].Values[j]);
    }
  }
}

void AddPaging(Params& p, const std::optional<int>& max_results, const std::string& next_token) {
  // An unset limit is left out altogether, which differs from sending 0.
  if (max_results) p.emplace_back("MaxResults", std::to_string(*max_results));
  if (!next_token.empty()) p.emplace_back("NextToken", next_token);
}

// The returned node points into doc, so the caller must keep doc alive while using it.
Result<pugi::xml_node> LoadRoot(pugi::xml_document& doc, std::string_view xml, const char* root) {
  if (!doc.load_buffer(xml.data(), xml.size())) return NewError("EC2 answer is not valid XML");
  pugi::xml_node node = doc.child(root);
  if (!node) return Errorf("EC2 answer has no {} element", root);
  return node;
}

// Throttling can arrive with a 4xx status, so Call needs the error code to tell it from a request
// that would fail again.
bool Throttled(std::string_view code) {
  return code == "RequestLimitExceeded" || code == "Throttling" || code == "ThrottlingException" ||
         code == "RequestThrottled" || code == "RequestThrottledException";
}

}  // namespace

Params DescribeTagsParams(const DescribeTagsInput& in) {
  Params p = {{"Action", "DescribeTags"}, {"Version", std::string(kAPIVersion)}};
  AddFilters(p, in.Filters);
  AddPaging(p, in.MaxResults, in.NextToken);
  return p;
}

Params DescribeInstancesParams(const DescribeInstancesInput& in) {
  Params p = {{"Action", "DescribeInstances"}, {"Version", std::string(kAPIVersion)}};
  AddFilters(p, in.Filters);
  for (size_t i = 0; i < in.InstanceIDs.size(); ++i) p.emplace_back(fmt::format("InstanceId.{}", i + 1), in.InstanceIDs[i]);
  AddPaging(p, in.MaxResults, in.NextToken);
  return p;
}

Result<DescribeTagsOutput> ParseDescribeTagsResponse(std::string_view xml) {
  pugi::xml_document doc;
  auto root = LoadRoot(doc, xml, "DescribeTagsResponse");
  if (!root.ok()) return root.error();
  DescribeTagsOutput out;
  // Missing elements read as empty: without a tagSet the loop does not run, and an absent child
  // gives empty text.
  for (pugi::xml_node item : root->child("tagSet").children("item")) {
    out.Tags.push_back({item.child_value("key"), item.child_value("resourceId"), item.child_value("resourceType"),
                        item.child_value("value")});
  }
  out.NextToken = root->child_value("nextToken");
  return out;
}

Result<DescribeInstancesOutput> ParseDescribeInstancesResponse(std::string_view xml) {
  pugi::xml_document doc;
  auto root = LoadRoot(doc, xml, "DescribeInstancesResponse");
  if (!root.ok()) return root.error();
  DescribeInstancesOutput out;
  for (pugi::xml_node r : root->child("reservationSet").children("item")) {
    // Instances are nested in reservations and the nesting is kept; callers wanting a flat list
    // must walk both levels.
    Reservation res{r.child_value("reservationId"), r.child_value("ownerId"), {}};
    for (pugi::xml_node i : r.child("instancesSet").children("item")) {
      Instance inst;
      inst.InstanceID = i.child_value("instanceId");
      inst.ImageID = i.child_value("imageId");
      inst.InstanceType = i.child_value("instanceType");
      inst.State = i.child("instanceState").child_value("name");
      inst.PrivateDNSName = i.child_value("privateDnsName");
      inst.PrivateIPAddress = i.child_value("privateIpAddress");
      inst.AvailabilityZone = i.child("placement").child_value("availabilityZone");
      for (pugi::xml_node t : i.child("tagSet").children("item")) inst.Tags.push_back({t.child_value("key"), t.child_value("value")});
      res.Instances.push_back(std::move(inst));
    }
    out.Reservations.push_back(std::move(res));
  }
  // Empty when the answer carries no token, which means there is no further page.
  out.NextToken = root->child_value("nextToken");
  return out;
}

Error ParseErrorResponse(std::string_view status, std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_node err;
  if (doc.load_buffer(xml.data(), xml.size())) err = doc.child("Response").child("Errors").child("Error");
  // Covers a body that does not parse as well as one without the error element, such as a proxy's
  // HTML page.
  if (!err) return Errorf("StatusCode: {}", status);
  return Errorf("StatusCode: {}, RequestID: {}, api error {}: {}", status, doc.child("Response").child_value("RequestID"),
                err.child_value("Code"), err.child_value("Message"));
}

Result<std::shared_ptr<Client>> Client::New(const Config& cfg) {
  // Call dereferences both pointers without checking, so a default-constructed Config is refused
  // here.
  if (!cfg.http || !cfg.credentials) return NewError("EC2 client needs a loaded AWS configuration");
  auto endpoint = cfg.Endpoint("ec2");
  if (!endpoint.ok()) return endpoint.error();
  return std::shared_ptr<Client>(new Client(cfg, *endpoint));
}

// Makes up to three attempts with the same body. Success returns at once; a failure is kept in
// last, so the caller gets the error of the latest attempt when the loop ends.
Result<std::string> Client::Call(const Context& ctx, std::string_view action, const Params& params) {
  const std::string prefix = fmt::format("operation error EC2: {}", action);
  // Fetched once for all attempts, and a failure here is not retried.
  auto creds = cfg_.credentials->Retrieve(ctx);
  if (!creds.ok()) return Wrap(creds.error(), prefix + ", get identity");
  const std::string body = EncodeForm(params);
  Error last;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt > 1) {
      thread_local std::minstd_rand rng{std::random_device{}()};
      // The ceiling doubles with the attempt number: 100 ms * 4 = 400 ms before the second attempt
      // and 800 ms before the third, or max_backoff if that is lower. The actual wait is drawn
      // between zero and the ceiling, so that many clients do not retry in step.
      const auto cap = std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(100) * (1 << attempt),
                                                          cfg_.retry.max_backoff);
      if (ctx.WaitFor(std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, cap.count())(rng)))) break;
    }
    // Built anew for each attempt, because Do takes the request by move and the signature carries
    // the current time.
    metadatahttp::Request req;
    req.method = "POST";
    req.url = endpoint_ + "/";
    req.body = body;
    req.max_body_size = kMaxAnswerSize;
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    // Signing comes after the URL, body and content type are set; changing a signed part
    // afterwards would make the signature invalid.
    auto sig = sigv4::Sign(req, *creds, cfg_.region, "ec2", std::chrono::system_clock::now());
    if (!sig.ok()) return Wrap(sig.error(), prefix);
    auto res = metadatahttp::Do(*cfg_.http, ctx, std::move(req));
    if (!res.ok()) {
      last = Wrap(res.error(), prefix);
      // No further attempt once the caller's context has ended; the transport error is what gets
      // returned.
      if (ctx.Done()) break;
      continue;
    }
    if (res->status_code == 200) return std::move(res->body);
    last = Wrap(ParseErrorResponse(res->status, res->body), prefix);
    pugi::xml_document doc;
    std::string code;
    if (doc.load_buffer(res->body.data(), res->body.size())) {
      // The body is parsed again for the bare code, because ParseErrorResponse returns only a
      // finished message.
      code = doc.child("Response").child("Errors").child("Error").child_value("Code");
    }
    // A 403 with UnauthorizedOperation stops at once, a 400 with RequestLimitExceeded goes round
    // again, and so does any status from 500 up, whatever its body.
    if (res->status_code < 500 && !Throttled(code)) break;
  }
  if (!last && ctx.Done()) last = Wrap(ctx.Err(), prefix);
  return last;
}

Result<DescribeTagsOutput> Client::DescribeTags(const Context& ctx, const DescribeTagsInput& in) {
  auto body = Call(ctx, "DescribeTags", DescribeTagsParams(in));
  if (!body.ok()) return body.error();
  auto out = ParseDescribeTagsResponse(*body);
  // Errors from Call already bear this prefix, so only the decoding error gets it here.
  if (!out.ok()) return Wrap(out.error(), "operation error EC2: DescribeTags");
  return out;
}

Result<DescribeInstancesOutput> Client::DescribeInstances(const Context& ctx, const DescribeInstancesInput& in) {
  auto body = Call(ctx, "DescribeInstances", DescribeInstancesParams(in));
  if (!body.ok()) return body.error();
  auto out = ParseDescribeInstancesResponse(*body);
  if (!out.ok()) return Wrap(out.error(), "operation error EC2: DescribeInstances");
  return out;
}

}  // namespace kes::aws::ec2api
