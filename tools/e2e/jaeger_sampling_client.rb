# Debian's ruby-jaeger-client asks a running kescol's "/sampling" once and prints, as JSON, the
# sampler it switched to (tools/e2e/jaeger_sampling_e2e.py runs it):
#
#   ruby jaeger_sampling_client.rb <host> <port> <service>
#
# {"type": "probabilistic", "rate": R}, {"type": "ratelimiting", "max": N} or {"type":
# "peroperation", "default": P, "lowerBound": L, "ops": {operation: rate}}; the client's warnings
# go to standard error.
require 'json'
require 'logger'
require 'jaeger/client'

host, port, service = ARGV
logger = Logger.new($stderr)
# The poll is run here, once, instead of on the client's own timer thread.
no_timer = Object.new
remote = Jaeger::Samplers::RemoteControlled.new(service_name: service, host: host, port: Integer(port),
                                                logger: logger, poll_executor: no_timer)
remote.poll
sampler = remote.sampler
out =
  case sampler
  when Jaeger::Samplers::PerOperation
    ops = sampler.samplers.transform_values { |s| s.probabilistic_sampler.rate }
    { type: 'peroperation', default: sampler.default_sampling_probability, lowerBound: sampler.lower_bound, ops: ops }
  when Jaeger::Samplers::RateLimiting
    { type: 'ratelimiting', max: sampler.max_traces_per_second }
  when Jaeger::Samplers::Probabilistic
    { type: 'probabilistic', rate: sampler.rate }
  else
    { type: sampler.class.name }
  end
puts JSON.generate(out)
