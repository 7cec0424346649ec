// Exports one collection of a counter, a gauge and a histogram with the OpenTelemetry SDK for
// Node.js and one of its OTLP exporters, then prints the export's result as one line of JSON
// ({"code":0} for success, {"code":1,"error":"..."} otherwise) and exits with the code.
//
// Environment: OTLP_PROTOCOL (grpc, http for JSON, proto for protobuf over HTTP), OTLP_URL,
// OTLP_CA (the authority the exporter trusts; for HTTP, NODE_EXTRA_CA_CERTS carries it),
// OTLP_TOKEN (sent as "authorization: Bearer <token>" when set), OTLP_PREFIX (of the metric
// names), OTLP_COMPRESSION (gzip or none), OTLP_TEMPORALITY (cumulative or delta),
// OTLP_TIMEOUT_MS (the exporter's time-out, retries included).
'use strict';

const fs = require('fs');
const { MeterProvider, MetricReader, AggregationTemporality } = require('@opentelemetry/sdk-metrics');
const { resourceFromAttributes } = require('@opentelemetry/resources');

class OnceReader extends MetricReader {
  async onForceFlush() {}
  async onShutdown() {}
}

function exporter() {
  const env = process.env;
  const protocol = env.OTLP_PROTOCOL;
  const compression = env.OTLP_COMPRESSION || 'none';
  const timeoutMillis = Number(env.OTLP_TIMEOUT_MS || 10000);
  const temporalityPreference =
      env.OTLP_TEMPORALITY === 'delta' ? AggregationTemporality.DELTA : AggregationTemporality.CUMULATIVE;
  if (protocol === 'grpc') {
    const grpc = require('@grpc/grpc-js');
    const { OTLPMetricExporter } = require('@opentelemetry/exporter-metrics-otlp-grpc');
    const metadata = new grpc.Metadata();
    if (env.OTLP_TOKEN) metadata.set('authorization', 'Bearer ' + env.OTLP_TOKEN);
    return new OTLPMetricExporter({
      url: env.OTLP_URL,
      credentials: grpc.credentials.createSsl(fs.readFileSync(env.OTLP_CA)),
      metadata,
      compression,
      temporalityPreference,
      timeoutMillis,
    });
  }
  const pkg = protocol === 'proto' ? '@opentelemetry/exporter-metrics-otlp-proto'
                                   : '@opentelemetry/exporter-metrics-otlp-http';
  const { OTLPMetricExporter } = require(pkg);
  const headers = env.OTLP_TOKEN ? { Authorization: 'Bearer ' + env.OTLP_TOKEN } : {};
  return new OTLPMetricExporter({ url: env.OTLP_URL, headers, compression, temporalityPreference, timeoutMillis });
}

async function main() {
  const exp = exporter();
  const reader = new OnceReader({
    aggregationTemporalitySelector: (kind) => exp.selectAggregationTemporality(kind),
  });
  const provider = new MeterProvider({
    resource: resourceFromAttributes({ 'service.name': 'e2e', 'host.name': 'node-1' }),
    readers: [reader],
  });
  const meter = provider.getMeter('e2e-meter', '1.2.3');
  const prefix = process.env.OTLP_PREFIX;

  const requests = meter.createCounter(prefix + 'requests');
  requests.add(5, { route: '/a' });
  requests.add(2, { route: '/a' });
  requests.add(1, { route: '/b' });

  const temperature = meter.createObservableGauge(prefix + 'temperature');
  temperature.addCallback((result) => result.observe(21.5, { room: 'lab' }));

  const latency = meter.createHistogram(prefix + 'latency', { advice: { explicitBucketBoundaries: [1, 10] } });
  for (const v of [0.25, 3, 30]) latency.record(v);

  const { resourceMetrics, errors } = await reader.collect();
  if (errors.length > 0) throw errors[0];
  exp.export(resourceMetrics, (result) => {
    const out = { code: result.code };
    if (result.error) out.error = String(result.error.message || result.error);
    console.log(JSON.stringify(out));
    process.exit(result.code === 0 ? 0 : 1);
  });
}

main().catch((err) => {
  console.log(JSON.stringify({ code: 2, error: String(err && err.stack || err) }));
  process.exit(2);
});
