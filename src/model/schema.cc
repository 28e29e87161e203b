/*
 * Assembles one JavaScript object literal from fixed text pieces and five default handler scripts.
 * Each piece but the last few stops right after a "defaultScript" key, and buildSchema puts the
 * matching script there as a quoted string. The command form is written once and inserted twice,
 * for the model and for the device. The result is stored during static initialisation, and Schema
 * hands out a reference to it.
 */
#include "model/schema.h"

#include "common/json.h"

namespace tcd::model {

// A namespace-scope const pointer has internal linkage by default; the extern declaration in
// model/schema.h makes this one visible to other files, so that include must stay.
const char* const parseScript = R"js(
/**
 * 数据处理脚本, 解析从 websocket 接收到的数据并转换为平台规定的数据格式
 * @param client 客户端对象
 * @param data 由数据包拆分脚本提取出的完整数据包, Buffer 类型
 * @return 采集数据数组
 */
function handler(client, data) {
	return [
		{
			"id": "deviceId",
			"time": new Date().getTime(),
			"values": {}
		}
	];
}
)js";

// The sample numbers describe a package in bytes 0 to 127 with the next one at 130, which leaves
// bytes 128 and 129 outside both.
const char* const splitScript = R"js(
/**
 * 数据包拆分脚本, 从字节流中提取出完整的数据包, 或丢弃部分数据.
 * @param client 客户端对象
 * @param data 已接收但尚未处理的数据, Buffer 类型
 * @return 对象
 */
function handler(client, data) {
	return {
		"package": {
			"start": 0,
			"length": 128,
			"next": 130
		},
		"drop": 0
	};
}
)js";

// Both branches hold only remarks, so the unedited template does nothing on connect or disconnect.
const char* const connectionScript = R"js(
/**
 * 连接处理脚本, 当与服务端连接建立或断开时执行的操作
 * @param client 客户端对象
 * @param state 连接状态, true: 已连接, false: 已断开
 */
function handler(client, state) {
	if (state) {
		// 连接建立
	} else {
		// 连接断开
	}
})js";

// The template ignores its command argument and returns the same 19 bytes for every command until
// a user edits it.
const char* const commandScript = R"js(
/**
 * 指令处理脚本, 当发送指令时将指令信息转换为字节数组
 * @param client 连接的客户端对象
 * @param serialNo 平台指令流水号
 * @param table 设备表 id
 * @param deviceId 设备 id
 * @param command 指令对象, 格式参见驱动配置文档
 * @return 最终发送数据, Buffer 类型
 */
function handler(client, serialNo, table, deviceId, command) {
	// 返回的数据必须是 Buffer 对象
	return Buffer.from("the data to be sent");
}
)js";

// Embedded inside the items of "timers", so it is the default for each timer entry, not for the
// table as a whole.
const char* const timerScript = R"js(
/**
 * 定时器脚本, 定时执行一些动作. 例如: 定时发送数据
 * @param client 客户端对象
 * @param deviceIds 共用该连接的设备标识列表, 即服务器地址相同的设备
 */
function handler(client, deviceIds) {
	client.send(Buffer.from("ping"));
}
)js";

namespace {

// The six fixed pieces; the encoded templates stand between them as "defaultScript" values.
constexpr const char* kPiece1 = R"js(({
	"title": "TCP-Client",
	"key": "tcp-client-driver",
	"driver": {
		"properties": {}
	},
	"model": {
		"properties": {
			"settings": {
				"title": "模型配置",
				"type": "object",
				"properties": {
					"address": {
						"type": "string",
						"title": "服务器地址",
						"description": "目标服务器地址, 格式: IP:Port, 例如: 192.168.1.100:1002"
					},
					"bufferSize": {
						"type": "number",
						"title": "缓存冲大小(byte)",
						"description": "每个 TCP 连接的缓冲区大小, 默认 4096. 建议设置为最大数据包长度的 3 倍"
					},
					"reconnectInterval": {
						"type": "number",
						"title": "重连间隔(s)",
						"description": "与服务器连接断开后的重新连接间隔. 单位: 秒, 默认: 30s"
					},
					"parseHandler": {
						"type": "string",
						"title": "数据处理脚本",
						"fieldType": "deviceScriptEdit",
						"description": "处理客户端接收到的完整数据包. 函数名必须为 'handler'",
						"defaultScript": )js";

// Starts by closing "parseHandler", whose script literal was appended just before, and ends where
// the next literal must follow.
constexpr const char* kPiece2 = R"js(
					},
					"splitHandler": {
						"type": "string",
						"title": "拆包处理脚本",
						"fieldType": "deviceScriptEdit",
						"description": "从字节流中提取出完整的数据包, 或丢弃部分数据. 函数名必须为 'handler'",
						"defaultScript": )js";

// The key "connectionHandler" must match the one bound to ConnectionScript in model.cc, or the
// edited script would not reach that member.
constexpr const char* kPiece3 = R"js(
					},
					"connectionHandler": {
						"type": "string",
						"title": "连接处理脚本",
						"fieldType": "deviceScriptEdit",
						"description": "当与服务器建立或断开连接时的回调函数. 函数名必须为 'handler'",
						"defaultScript": )js";

// Same pattern for "commandHandler", which model.cc binds to CommandScript.
constexpr const char* kPiece4 = R"js(
					},
					"commandHandler": {
						"type": "string",
						"title": "指令处理脚本",
						"fieldType": "deviceScriptEdit",
						"description": "将指令内容转换为字节数组. 函数名必须为 'handler'",
						"defaultScript": )js";

// Units differ between neighbours: "interval" is in seconds and "delay" in milliseconds, as in
// TimerConfig. The comma after the last property of "enabled" is legal in a JavaScript literal but
// not in strict JSON.
constexpr const char* kPiece5 = R"js(
					},
					"timers": {
						"type": "array",
						"title": "定时器",
						"items": {
							"type": "object",
							"title": "定时器",
							"description": "用于定期的执行一些动作, 例如: 定期发送心跳信息",
							"properties": {
								"enabled": {
									"type": "boolean",
									"title": "开启定时器",
									"description": "开启定时器, 驱动会定期执行脚本",
								},
								"interval": {
									"type": "number",
									"title": "执行间隔(s)",
									"description": "执行间隔. 单位: 秒, 默认 30s"
								},
								"delay": {
									"type": "number",
									"title": "延时启动(ms)",
									"description": "延时启动. 单位: 毫秒, 默认 0ms, 即无延时"
								},
								"times": {
									"type": "number",
									"title": "执行次数",
									"description": "定时器执行的次数, 如果设置为 0 表示一直执行"
								},
								"script": {
									"type": "string",
									"title": "脚本",
									"fieldType": "deviceScriptEdit",
									"description": "定期执行的脚本",
									"defaultScript": )js";

// Ends with a comma and a newline because kCommands follows as the next property and starts
// directly with its indentation.
constexpr const char* kPiece6 = R"js(
								}
							},
							"required": ["interval", "script"]
						}
					},
					"network": {
						"type": "object",
						"title": "通讯监控参数",
						"properties": {
							"timeout": {
								"title": "通讯超时时间(s)",
								"description": "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍",
								"type": "number"
							}
						}
					}
				},
				"required": ["address", "parseHandler", "splitHandler", "connectionHandler", "commandHandler"]
			},
			"tags": {
				"title": "数据点",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"id": {
							"type": "string",
							"title": "标识"
						},
						"name": {
							"type": "string",
							"title": "名称"
						},
						"unit": {
							"type": "string",
							"title": "单位"
						}
					},
					"required": ["id", "name"]
				}
			},
)js";

// A command's form, the same for the model and its devices (the items' object stays open).
constexpr const char* kCommands = R"js(			"commands": {
				"title": "命令",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "name"
						},
						"form": {
							"type": "array",
							"title": "表单项",
							"items": {}
						},
						"ops": {
							"title": "指令",
							"type": "array",
							"items": {
								"type": "object",
								"properties": {
									"value": {
										"type": "string",
										"title": "发送内容",
										"description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果"
									}
								},
								"required": ["value"]
							}
						}
					})js";

// The first brace closes the items object that kCommands leaves open, here without a "required"
// list. The following ones close the commands, the properties and the model before "device" opens.
constexpr const char* kPiece7 = R"js(
				}
			}
		}
	},
	"device": {
		"properties": {
			"settings": {
				"title": "设备配置",
				"type": "object",
				"properties": {
					"customID": {
						"type": "string",
						"title": "设备标识"
					},
					"address": {
						"type": "string",
						"title": "服务器地址",
						"description": "目标服务器地址, 格式: IP:Port, 例如: 192.168.1.100:1002. 如果未填写则使用所属模型的配置",
					}
				}
			},
			"tags": {
				"title": "数据点",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "名称"
						},
						"id": {
							"type": "string",
							"title": "标识"
						},
						"unit": {
							"type": "string",
							"title": "单位"
						}
					},
					"required": ["id", "name"]
				}
			},
)js";

// Begins with a comma because it continues the items object left open by the second kCommands,
// adding an empty "required" list. The final parenthesis matches the one that opens kPiece1.
constexpr const char* kPiece8 = R"js(,
					"required": []
				}
			}
		}
	}
}))js";

// The append order is the structure: a script put in another's place would still give well-formed
// text, but under the wrong handler key.
std::string buildSchema() {
  // Quotes and escapes a script as a string literal, so a line break becomes \n and "id" becomes
  // \"id\". Raw script text would break the surrounding literal.
  const auto str = [](const char* s) { return MarshalString(s); };
  std::string out = kPiece1;
  out += str(parseScript);
  out += kPiece2;
  out += str(splitScript);
  out += kPiece3;
  out += str(connectionScript);
  out += kPiece4;
  out += str(commandScript);
  out += kPiece5;
  out += str(timerScript);
  out += kPiece6;
  // The model's command form; kPiece7 must come next to close it.
  out += kCommands;
  out += kPiece7;
  // The device's copy of the same form, closed by kPiece8 instead, which is why kCommands stops
  // before its closing brace.
  out += kCommands;
  out += kPiece8;
  return out;
}

// Built during static initialisation, before main runs.
const std::string kSchema = buildSchema();

}  // namespace

// The reference stays valid until static destruction. Call it only once static initialisation is
// over, since the order between source files is not fixed and kSchema may not be built yet.
const std::string& Schema() { return kSchema; }

}  // namespace tcd::model
