// CSV -> CSV through DuckDB (@duckdb/node-api): one COPY of the file's rows.
//   node duckdb_csv.mjs IN OUT   (NODE_PATH names the folder the packages were installed in)
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(path.join(path.resolve(process.env.NODE_PATH ?? "."), "x.js"));
const { DuckDBInstance } = require("@duckdb/node-api");
const [input, output] = process.argv.slice(2);
// The paths go into the statement as SQL string literals.
const literal = (text) => "'" + text.replaceAll("'", "''") + "'";
const instance = await DuckDBInstance.create(":memory:");
const connection = await instance.connect();
await connection.run(`COPY (SELECT * FROM read_csv(${literal(input)})) TO ${literal(output)} (HEADER, DELIMITER ',')`);
